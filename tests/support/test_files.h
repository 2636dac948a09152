// Files a test reads: the tree's own (fixtures under tests/data/, the
// manual page, ...) found through TOLVNET_SOURCE_DIR, which CTest sets, and
// any file read whole.
//
//   std::string doc = tolvnet_test::ReadSourceFile("tests/data/xmldata/signed_inform.xml");
//   std::string out = tolvnet_test::ReadFile(dir.path() + "/out");
#ifndef TOLVNET_TEST_TEST_FILES_H
#define TOLVNET_TEST_TEST_FILES_H

#include <string>

namespace tolvnet_test {

// relative (to the top of the source tree) below TOLVNET_SOURCE_DIR, or
// below the current folder when that is not set.
std::string SourcePath(const std::string &relative);

// The bytes of the file at path; "" when it cannot be read.
std::string ReadFile(const std::string &path);

// The bytes of a file of the source tree; one that cannot be read fails the
// test (and gives "").
std::string ReadSourceFile(const std::string &relative);

}  // namespace tolvnet_test

#endif
