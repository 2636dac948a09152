// Fixtures for suites that run the event loop.
//
// LoopLeakCheckedTest starts the loop once for the suite and checks at the
// end of each test that every slab block taken during it came back, running
// the loop meanwhile so that sockets still open get their closed callbacks
// (which release what they hold).  A derived TearDown drops its own objects
// first and then calls LoopLeakCheckedTest::TearDown().
//
// HttpClientFixture adds a fresh http_client for each test with a
// RawHttpReceiver bound to it:
//
//   class HttpRequestTest : public tolvnet_test::HttpClientFixture {};
//   TEST_F(HttpRequestTest, ...) {
//       ASSERT_EQ(client_->connect(false, 0x7f000001, port, 30, nullptr, nullptr, &rx_), 0);
//       ASSERT_TRUE(WaitOutcome());
//       ...
#ifndef TOLVNET_TEST_CLIENT_FIXTURE_H
#define TOLVNET_TEST_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "alloc_failure.h"
#include "http_client.h"
#include "loop_wait.h"
#include "raw_http_receiver.h"
#include "zelcsock_loop.h"

namespace tolvnet_test {

class LoopLeakCheckedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { csock_loop_init(); }
    void SetUp() override {
        SettleTemporaryBuffers();
        live_ = LiveBlocks();
    }
    void TearDown() override {
        EXPECT_TRUE(RunLoopUntil([&] { return LiveBlocks() == live_; }, 10000))
            << "live blocks " << LiveBlocks() << ", at the start " << live_;
    }

    size_t live_ = 0;  // slab blocks alive when the test began
};

class HttpClientFixture : public LoopLeakCheckedTest {
  protected:
    void SetUp() override {
        LoopLeakCheckedTest::SetUp();
        client_.reset(new dovovi::http_client);
        rx_.client = client_.get();
    }
    void TearDown() override {
        client_.reset();
        LoopLeakCheckedTest::TearDown();
    }

    // Runs the loop until the receiver hears connected() or a disconnection.
    bool WaitOutcome() {
        return RunLoopUntil([&] { return rx_.connected_count > 0 || !rx_.reasons.empty(); });
    }

    std::unique_ptr<dovovi::http_client> client_;
    RawHttpReceiver rx_;
};

}  // namespace tolvnet_test

#endif
