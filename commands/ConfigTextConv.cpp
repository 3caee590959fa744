/*
 * Turns text from two sources into configuration: command-line words into keyword=value items, and
 * a topology file's labelled stanzas into configuration and administration text. The word splitter
 * joins its words and scans them backwards, marking item borders in the joined text before cutting
 * it up. The topology conversion reads logical lines, uses the line tests to find labels, and lets
 * the latest label decide where the lines after it go. Administration lines are written as they
 * are read, while configuration text is held back until the whole file has been read.
 */
#include "ConfigTextConv.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "Dprintf.h"

namespace {

[[noreturn]] void out_of_memory() {
    dprintfx(0x83, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n", dprintf_command());
    exit(255);
}

char* dup(const std::string& s) {
    char* p = strdup(s.c_str());
    if (!p) out_of_memory();
    return p;
}

// One logical line: a line ending in a backslash continues on the next one.
bool qv_getline(FILE* f, std::string& out) {
    // Returns false when nothing at all could be read; an empty line gives true with an empty
    // string, so callers must go by the result and not by the text.
    out.clear();
    bool any = false;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        any = true;
        size_t n = strlen(buf);
        bool complete = n > 0 && buf[n - 1] == '\n';
        if (complete) buf[--n] = '\0';
        out += buf;
        // Without a newline and before the end of the file, the buffer was too short: a
        // 5000-character line arrives as 4095 characters and then the rest. The backslash test has
        // to wait for the real end of the line.
        if (!complete && !feof(f)) continue;  // a physical line longer than the buffer
        if (!out.empty() && out.back() == '\\') {
            // The lines are joined with nothing between them: "ab\" followed by "cd" gives "abcd".
            out.pop_back();
            continue;
        }
        return true;
    }
    return any;
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// The words "A=1", "2", "B=3" become "A=1 2 B=3 ". From the right, '=' waits for a key, B supplies
// it, and the blank before B becomes a newline; "2" and "1" are then value text until the next '='
// takes A. The items are "A=1 2" and "B=3 ", the last keeping the blank added by the joining.
char** strings_convert(char** words, char sep) {
    std::string text;
    bool any_sep = false;
    for (int i = 0; words && words[i]; ++i) {
        text += words[i];
        text += ' ';
        if (strchr(words[i], sep)) any_sep = true;
    }
    // No words at all give NULL, the same result as an invalid list.
    if (text.empty()) return nullptr;
    std::vector<std::string> items;
    if (!any_sep) {
        // Bare keywords: each takes an empty value.
        for (int i = 0; words[i]; ++i)
            if (*words[i]) items.push_back(std::string(words[i]) + sep);
    } else {
        bool waiting = false;  // a key-value separator waits for its key
        bool key = false;      // ... and has found a key character
        bool value = false;    // value text without a key
        for (long i = (long)text.size() - 1; i >= 0; --i) {
            char c = text[(size_t)i];
            if (c == sep) {
                // In "Req=Mem>=5" the '=' after '>' belongs to the value, and the extra decrement
                // steps over the '>' as well. The same operator met while a separator still waits
                // for its key makes the list invalid.
                if (i > 0 && strchr("!=><", text[(size_t)i - 1])) {
                    // An operator inside a value.
                    if (waiting) return nullptr;
                    --i;
                    value = true;
                    continue;
                }
                if (i == 0) return nullptr;
                // For "A=B=1", B is already the key of the right-hand '=', so the left one becomes
                // a border and A an item without a separator. The result is "A=" and "B=1".
                if (waiting) {
                    if (!key) return nullptr;  // two separators with only blanks between
                    text[(size_t)i] = '\n';    // the text to its left is an item of its own
                    key = false;               // and it now waits for its key
                    continue;
                }
                waiting = true;
                key = false;
                value = false;
                continue;
            }
            if (c == ' ' || c == '\t') {
                // A blank ends the key only after a key character was found, so blanks between a
                // key and its '=' are skipped and "A = 1" stays one item.
                if (waiting && key) {
                    text[(size_t)i] = '\n';  // ends the previous item
                    waiting = false;
                    key = false;
                }
                continue;
            }
            if (waiting)
                key = true;
            else
                value = true;
        }
        // Value text left at the front has no key, as in "x A=1", and a separator still waiting
        // found nothing but blanks before it.
        if (value || (waiting && !key)) return nullptr;
        size_t start = 0;
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            std::string item = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (item.find(sep) == std::string::npos) item += sep;
            items.push_back(item);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    // calloc zeroes the extra slot, which is the NULL that ends the list. The caller owns the
    // array and each string in it.
    char** list = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
    if (!list) out_of_memory();
    for (size_t i = 0; i < items.size(); ++i) list[i] = dup(items[i]);
    return list;
}

int ckcommentln(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    return *line == '#';
}

int blankline(const char* line) {
    for (; *line; ++line)
        if (!isspace((unsigned char)*line)) return 0;
    return 1;
}

// A ':' anywhere in the line is enough, so a stanza line such as "path = a:b" counts as a label
// and closes the stanza it stands in.
int is_label_line(const char* line) {
    return !ckcommentln(line) && !blankline(line) && line[0] != '#' && strchr(line, ':') != nullptr;
}

int gen_tmp_configs(const char* topology_file, const char* config_file, const char* admin_file) {
    FILE* in = fopen(topology_file, "r");
    if (!in) return 0;
    enum { NONE, CONFIG, REGIONS } in_stanza = NONE;
    // Held in memory until the end, so a failure to open the administration file leaves
    // config_file untouched.
    std::string config_text;
    FILE* admin = nullptr;
    int count = 0;
    std::string line;
    bool failed = false;
    while (!failed && qv_getline(in, line)) {
        if (is_label_line(line.c_str())) {
            if (admin) {
                fclose(admin);
                admin = nullptr;
            }
            in_stanza = NONE;
            // is_label_line has ensured a non-blank character and a ':', so both searches succeed.
            // "qv-config: A = 1" gives the label "qv-config" and the rest "A = 1", which becomes
            // the first line of the stanza's text.
            size_t p = line.find_first_not_of(" \t");
            size_t end = line.find_first_of(" \t:", p);
            std::string label = line.substr(p, end - p);
            std::string rest = end < line.size() ? line.substr(end + 1) : std::string();
            size_t r = rest.find_first_not_of(" \t");
            rest = r == std::string::npos ? std::string() : rest.substr(r);
            if (ieq(label, "qv-config") || ieq(label, "qv-setup")) {
                config_text += "# Automatically generated from stanza " + label + " of file " + topology_file + ".\n";
                config_text += "# " + label + ":\n";
                if (!rest.empty()) config_text += rest + "\n";
                if (ieq(label, "qv-config")) ++count;
                in_stanza = CONFIG;
            } else if (ieq(label, "qv-regions")) {
                admin = fopen(admin_file, "a");
                if (!admin) {
                    dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", dprintf_command(),
                             admin_file);
                    failed = true;
                    break;
                }
                fprintf(admin, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(),
                        topology_file);
                fprintf(admin, "%s: %s\n", label.c_str(), rest.c_str());
                ++count;
                in_stanza = REGIONS;
            }
            // A label of any other name leaves in_stanza at NONE, so the lines below it are
            // dropped, as are those before the first label.
            continue;
        }
        if (in_stanza == CONFIG) config_text += line + "\n";
        if (in_stanza == REGIONS) fprintf(admin, "%s\n", line.c_str());
    }
    if (admin) fclose(admin);
    fclose(in);
    if (failed) return count;
    // Both counted kinds add up here: one qv-config and one qv-regions make 2 and bring in the
    // ADMIN_FILE line. A qv-setup stanza does not count.
    if (count > 1) config_text += std::string("ADMIN_FILE = ") + admin_file + "\n";
    FILE* out = fopen(config_file, "a");
    if (out) {
        fwrite(config_text.data(), 1, config_text.size(), out);
        fclose(out);
    }
    return count;
}
