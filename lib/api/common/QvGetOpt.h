// QvGetOpt: the option parser of the commands. It walks an argument vector
// without changing it, so that a command can make several passes over the
// same vector with different option strings.
//
// Option string: each letter is an option; a letter followed by
//   ":"   takes one value: the rest of its word, or else the next word unless
//         that word begins with "-" (no value: value() is NULL);
//   "^"   takes a list: the rest of its word, if any, then the following
//         words up to (not including) the next word that begins with "-";
//   "!%"  takes a list of %-keywords: the rest of its word, if any, then the
//         following words that begin with "%".
// Letters without a modifier may be grouped in one word ("-lW"). A run of
// words that belong to no option is returned as one '@' with the words as its
// list. "--" ends the options: every later word is a plain word. A word "-"
// alone is a plain word.
#ifndef QV_QVGETOPT_H
#define QV_QVGETOPT_H

#include <string>
#include <vector>

class QvGetOpt {
public:
    enum {
        END = -1,             // no more words
        UNKNOWN_OPTION = -2,  // a letter the option string does not have (optopt() names it)
        PLAIN_WORDS = '@'     // a run of words that follow no option
    };

    // `argv` is NULL-ended after `argc` words; argv[0] (the program) is skipped.
    QvGetOpt(int argc, char** argv, const char* optstring);

    // Starts a new pass over the same vector, with a new option string when
    // one is given.
    void reset(const char* optstring = nullptr);

    // The next option letter, PLAIN_WORDS, UNKNOWN_OPTION or END.
    int next();

    // The value of the last ':' option, NULL when none followed.
    char* value() const { return value_; }
    // The words of the last list option or PLAIN_WORDS as a NULL-ended
    // array (owned by the parser, valid until the next call of next()); for
    // other options an empty array. Never NULL.
    char** list() { return list_.data(); }
    int listCount() const { return (int)list_.size() - 1; }
    // The letter of the last option returned (UNKNOWN_OPTION included).
    int optopt() const { return optopt_; }
    // Index of the word the parser looks at next.
    int index() const { return index_; }

    // Whether a word "--help" stands among the options (before any "--"):
    // the commands answer it as they answer -?.
    static bool asksForHelp(int argc, char** argv);
    // The first option letter of the vector that `optstring` does not have,
    // as the word "-x" (empty when there is none): a command names it before
    // it reads its configuration.
    static std::string firstUnknown(int argc, char** argv, const char* optstring);

private:
    enum Kind { NOT_AN_OPTION, FLAG, VALUE, LIST, PERCENT_LIST };
    Kind kindOf(int letter) const;
    void clearResult();
    void takeList(Kind kind, char* first);

    int argc_;
    char** argv_;
    const char* optstring_;
    int index_;        // the word being looked at
    int pos_;          // position inside a grouped word (0: at a new word)
    bool options_end_; // "--" seen
    char* value_;
    std::vector<char*> list_;
    int optopt_;
};

#endif
