/*
 * Steps through an argument vector and reports one option or one run of plain words per call of
 * next. The position is index_ for the word and pos_ for the letter inside a grouped word; kindOf
 * looks the letter up in the option string and takeList gathers list words. Each call first clears
 * the previous value and list, so callers must use them before calling again.
 */
#include "QvGetOpt.h"

#include <cstring>

// The option string and the vector are kept as pointers and must outlive the parser. A null vector
// counts as no words, so next returns END at once.
QvGetOpt::QvGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argc < 0 ? 0 : argc), argv_(argv), optstring_(optstring ? optstring : ""), index_(1), pos_(0),
      options_end_(false), value_(nullptr), optopt_(0) {
    if (!argv_) argc_ = 0;
    clearResult();
}

void QvGetOpt::reset(const char* optstring) {
    if (optstring) optstring_ = optstring;
    index_ = 1;
    pos_ = 0;
    options_end_ = false;
    optopt_ = 0;
    clearResult();
}

void QvGetOpt::clearResult() {
    value_ = nullptr;
    // One null entry keeps list() a valid ended array and makes listCount() 0.
    list_.assign(1, nullptr);
}

// For "ab:c^d!%", a is FLAG, b VALUE, c LIST and d PERCENT_LIST. The modifier characters, '@' and
// '-' are refused up front, so they cannot be mistaken for options.
QvGetOpt::Kind QvGetOpt::kindOf(int letter) const {
    if (letter == ':' || letter == '^' || letter == '!' || letter == '%' || letter == '@' || letter == '-' ||
        letter == '\0')
        return NOT_AN_OPTION;
    for (const char* p = optstring_; *p; ++p) {
        if (*p == ':' || *p == '^') continue;
        if (*p == '!' && p[1] == '%') {
            ++p;
            continue;
        }
        if (*p != letter) continue;
        if (p[1] == ':') return VALUE;
        if (p[1] == '^') return LIST;
        if (p[1] == '!' && p[2] == '%') return PERCENT_LIST;
        return FLAG;
    }
    return NOT_AN_OPTION;
}

static bool isOptionWord(const char* w) { return w && w[0] == '-' && w[1] != '\0'; }

// index_ must already stand on the word after the option. For "-c a b -d" with c a LIST, the
// result is a, b and the closing null, and index_ stays on "-d".
void QvGetOpt::takeList(Kind kind, char* first) {
    list_.clear();
    if (first && *first) list_.push_back(first);
    while (index_ < argc_ && argv_[index_]) {
        char* w = argv_[index_];
        if (kind == LIST ? w[0] == '-' : w[0] != '%') break;
        list_.push_back(w);
        ++index_;
    }
    list_.push_back(nullptr);
}

int QvGetOpt::next() {
    clearResult();
    for (;;) {
        if (index_ >= argc_ || !argv_[index_]) return END;
        char* word = argv_[index_];
        if (pos_ == 0) {
            if (!options_end_ && std::strcmp(word, "--") == 0) {
                options_end_ = true;
                ++index_;
                continue;
            }
            if (options_end_ || !isOptionWord(word)) {
                // A run of plain words, up to the next option word.
                list_.clear();
                while (index_ < argc_ && argv_[index_] && (options_end_ || !isOptionWord(argv_[index_]))) {
                    if (!options_end_ && std::strcmp(argv_[index_], "--") == 0) break;
                    list_.push_back(argv_[index_]);
                    ++index_;
                }
                list_.push_back(nullptr);
                optopt_ = PLAIN_WORDS;
                return PLAIN_WORDS;
            }
            pos_ = 1;
        }

        // With "lW:" and the words "-lW host", the first call returns l and leaves pos_ at 2; the
        // second returns W with the value "host" and moves index_ from 1 to 3.
        int letter = (unsigned char)word[pos_++];
        bool wordDone = word[pos_] == '\0';
        optopt_ = letter;
        Kind kind = kindOf(letter);
        switch (kind) {
        case NOT_AN_OPTION:
        case FLAG:
            // An unknown letter does not end its word: the letters after it are still read by
            // later calls.
            if (wordDone) {
                ++index_;
                pos_ = 0;
            }
            return kind == FLAG ? letter : UNKNOWN_OPTION;
        case VALUE:
            if (!wordDone) {
                value_ = word + pos_;
                ++index_;
            } else if (index_ + 1 < argc_ && argv_[index_ + 1] && argv_[index_ + 1][0] != '-') {
                value_ = argv_[index_ + 1];
                index_ += 2;
            } else {
                // Only the option's own word is passed, so the following word, which begins with
                // "-", is parsed in its own right.
                ++index_;
            }
            pos_ = 0;
            return letter;
        case LIST:
        case PERCENT_LIST: {
            char* first = wordDone ? nullptr : word + pos_;
            ++index_;
            pos_ = 0;
            takeList(kind, first);
            return letter;
        }
        }
    }
}

bool QvGetOpt::asksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

std::string QvGetOpt::firstUnknown(int argc, char** argv, const char* optstring) {
    // A separate parser leaves the caller's position alone, and values and list words are skipped
    // as in a real pass.
    QvGetOpt opts(argc, argv, optstring);
    for (int c = opts.next(); c != END; c = opts.next())
        if (c == UNKNOWN_OPTION) return std::string("-") + (char)opts.optopt();
    return std::string();
}
