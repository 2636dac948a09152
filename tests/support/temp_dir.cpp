#include "temp_dir.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tolvnet_test {

TempDir::TempDir(const std::string &stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()))
        path_ = name.data();
}

TempDir::~TempDir() { Remove(); }

std::string TempDir::Write(const std::string &name, const std::string &content) const {
    std::string path = path_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string TempDir::Read(const std::string &name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDir::Remove() {
    if (path_.empty())
        return true;
    int r = nftw(
        path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    if (r != 0)
        return false;
    path_.clear();
    return true;
}

}  // namespace tolvnet_test
