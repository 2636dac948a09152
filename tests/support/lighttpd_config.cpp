#include "lighttpd_config.h"

#include <sys/stat.h>

#include "test_bytes.h"

namespace tolvnet_test {

std::string WriteLighttpdAuthConfig(const TempDir &dir, uint16_t port, bool with_basic) {
    const std::string d = dir.path();
    mkdir((d + "/docs").c_str(), 0700);
    dir.Write("htdigest", "cpe:tolvnet:" + Md5Hex("cpe:tolvnet:pa55 word") +
                              "\ncpe:tolvnet256:" + Sha256Hex("cpe:tolvnet256:pa55 word") + "\n");
    std::string require =
        "auth.require = ( \"/secret/\" => ( \"method\" => \"digest\", \"realm\" => \"tolvnet\", "
        "\"require\" => \"valid-user\" ),\n"
        "                 \"/sha256/\" => ( \"method\" => \"digest\", \"realm\" => \"tolvnet256\", "
        "\"algorithm\" => \"SHA-256\", \"require\" => \"valid-user\" ),\n"
        "                 \"/strongest/\" => ( \"method\" => \"digest\", \"realm\" => \"tolvnet256\", "
        "\"algorithm\" => \"MD5|SHA-256\", \"require\" => \"valid-user\" )";
    if (with_basic)
        require += ",\n                 \"/basic/\" => ( \"method\" => \"basic\", \"realm\" => \"tolvnet\", "
                   "\"require\" => \"valid-user\" )";
    require += " )\n";
    return dir.Write("lighttpd.conf", "server.document-root = \"" + d + "/docs\"\n" + "server.bind = \"127.0.0.1\"\n" +
                                          "server.port = " + std::to_string(port) + "\n" + "server.errorlog = \"" + d +
                                          "/error.log\"\n" + "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n" +
                                          "auth.backend = \"htdigest\"\n" + "auth.backend.htdigest.userfile = \"" + d +
                                          "/htdigest\"\n" + require);
}

}  // namespace tolvnet_test
