#include "test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace tolvnet_test {

std::string SourcePath(const std::string &relative) {
    const char *top = getenv("TOLVNET_SOURCE_DIR");
    return std::string(top ? top : ".") + "/" + relative;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadSourceFile(const std::string &relative) {
    std::string path = SourcePath(relative);
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tolvnet_test
