# The receiver over memory sockets beside the same exchanges over loopback.
tolvnet_use_memory_csock(${TEST_TARGET})
