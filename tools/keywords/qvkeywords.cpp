// qvkeywords --check|--write SOURCE_DIR
//
// Generates the keyword tables of SOURCE_DIR/docs/configuration.md from the
// keyword rows and the programs' sources. --write rewrites the file when the
// tables differ (through a temporary file renamed over it); --check only
// compares and ends with 1 when they differ.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "KeywordTable.h"

namespace {

int usage() {
    fprintf(stderr, "usage: qvkeywords --check|--write SOURCE_DIR\n");
    return 2;
}

// The number of the first line where `a` and `b` differ, and that line of `b`.
int firstDifference(const std::string& a, const std::string& b, std::string& line) {
    size_t i = 0, n = std::min(a.size(), b.size());
    int number = 1;
    size_t start = 0;
    while (i < n && a[i] == b[i]) {
        if (a[i] == '\n') {
            ++number;
            start = i + 1;
        }
        ++i;
    }
    size_t eol = b.find('\n', start);
    line = b.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    return number;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return usage();
    bool write = strcmp(argv[1], "--write") == 0;
    if (!write && strcmp(argv[1], "--check") != 0) return usage();
    std::string root = argv[2];
    std::string path = root + "/docs/configuration.md";

    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "qvkeywords: %s cannot be read.\n", path.c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string doc = text.str();

    std::string out;
    std::vector<std::string> why;
    if (!kwtable::generate(doc, kwtable::readersOf(root), out, why)) {
        for (const std::string& w : why) fprintf(stderr, "qvkeywords: %s: %s.\n", path.c_str(), w.c_str());
        return 1;
    }
    if (out == doc) return 0;
    if (!write) {
        std::string line;
        int n = firstDifference(doc, out, line);
        fprintf(stderr,
                "qvkeywords: the keyword tables of %s differ from what the keyword rows generate, first at line "
                "%d, which should read:\n%s\nRegenerate them with: cmake --build <build> --target keyword-table\n",
                path.c_str(), n, line.c_str());
        return 1;
    }
    std::string tmp = path + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << out;
        o.close();
        if (!o) {
            fprintf(stderr, "qvkeywords: %s cannot be written.\n", tmp.c_str());
            unlink(tmp.c_str());
            return 1;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "qvkeywords: %s cannot be replaced.\n", path.c_str());
        unlink(tmp.c_str());
        return 1;
    }
    printf("qvkeywords: %s rewritten.\n", path.c_str());
    return 0;
}
