

/*
 * Turns text files of KEYWORD = value lines into an ordered list of entries and, on request, into
 * expanded text or typed settings. ConfigLineReader loads a file with open and then hands out
 * logical lines through next; ConfigFile::read splits and checks them and appends the entries.
 * Values are stored unexpanded, and a search from the end makes the last assignment win.
 * lookupInto and expandInto call each other to resolve $(NAME), sharing a stack of the names being
 * expanded that stops loops and deep nesting. Problems are collected in a ConfigDiagnostics passed
 * along by the caller.
 */
namespace {

// Longest logical line accepted; longer ones are cut (and reported).
const size_t MAX_LINE = 1 << 20;
// Deepest nesting of $(...) expansions.
const size_t MAX_EXPANSION_DEPTH = 32;

// Works on a copy, leaving the argument as it was. Expansion puts names into this one form so that
// $(top) and $(TOP) meet as the same entry on the stack.
string upper(const string& s) {
    string u(s);
    u.strupper();
    return u;
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 127
// can have.
bool is_name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

}  // namespace

// ---------------------------------------------------------------- diagnostics

void ConfigDiagnostics::add(ConfigSeverity severity, const string& file, int line, const string& keyword,
                            const char* format, va_list ap) {
    string body;
    vformat_to_string(body, format, ap);
    ConfigMessage m;
    m.severity = severity;
    m.file = file;
    m.line = line;
    m.keyword = keyword;
    if (line > 0)
        m.text = file + ", line " + string(line) + ": " + body;
    else if (!file.empty())
        m.text = file + ": " + body;
    else
        m.text = body;
    // Terse and Silent suppress the printing of warnings but not of errors, while quiet suppresses
    // both. The message is stored below in every case, so errorCount, contains and find work on
    // quiet reads too.
    bool hushed = severity == CFG_WARNING && (QvConfig::Terse || QvConfig::Silent);
    if (!quiet && !hushed) dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), m.text.c_str());
    messages.push_back(m);
}

void ConfigDiagnostics::warning(const string& file, int line, const string& keyword, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    add(CFG_WARNING, file, line, keyword, format, ap);
    va_end(ap);
}

void ConfigDiagnostics::error(const string& file, int line, const string& keyword, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    add(CFG_ERROR, file, line, keyword, format, ap);
    va_end(ap);
}

int ConfigDiagnostics::errorCount() const {
    int n = 0;
    for (const ConfigMessage& m : messages)
        if (m.severity == CFG_ERROR) ++n;
    return n;
}

int ConfigDiagnostics::contains(const char* text) const {
    for (const ConfigMessage& m : messages)
        if (std::strstr(m.text.c_str(), text)) return 1;
    return 0;
}

// Returns the first message for the keyword, ignoring case. The pointer goes into the messages
// vector, so adding another message may invalidate it.
const ConfigMessage* ConfigDiagnostics::find(const char* keyword) const {
    for (const ConfigMessage& m : messages)
        if (config_keyword_compare(m.keyword.c_str(), keyword) == 0) return &m;
    return nullptr;
}

// ---------------------------------------------------------------- lines

int config_keyword_compare(const char* a, const char* b) {
    // Null counts as the empty string, so it equals "" and sorts before any name.
    if (!a) a = "";
    if (!b) b = "";
    return strcasecmp(a, b);
}

int ConfigLineReader::open(const string& path, ConfigDiagnostics& diag) {
    // Everything about the position is reset, so one reader can open several files in turn. The
    // address of diag is kept for warnings from next, so diag has to outlive the reading.
    path_ = path;
    diag_ = &diag;
    data_.clear();
    pos_ = 0;
    number_ = 0;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        // Saved at once, because building the arguments of the call below may itself change errno.
        int err = errno;
        diag.error(path, 0, "", "The file cannot be opened: %s.", std::strerror(err));
        return 0;
    }
    // The whole file at once; its lines are then cut out of the buffer.
    struct stat st;
    // The size is a hint that spares repeated growth. The buffer is trimmed to what fread
    // delivered, in case the file shrank, and the loop below picks up anything beyond the size.
    if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data_.resize((size_t)st.st_size);
        size_t got = std::fread(&data_[0], 1, data_.size(), f);
        data_.resize(got);
    }
    // Whatever the size said (a pipe, a file that grew): the rest.
    char buf[64 * 1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data_.append(buf, n);
    std::fclose(f);
    return 1;
}

size_t ConfigLineReader::marginLines() const {
    const char* base = data_.data();
    const size_t size = data_.size();
    // Counts physical lines whose first character is not a blank, a line end or '#', without
    // moving the read position. The four lines "a: x", "  b", "# c" and "d" give 2. Continuation
    // lines that start at the margin are counted as well.
    size_t count = 0;
    for (size_t at = 0; at < size;) {
        char c = base[at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '#') ++count;
        const void* nl = std::memchr(base + at, '\n', size - at);
        if (!nl) break;
        at = (size_t)(static_cast<const char*>(nl) - base) + 1;
    }
    return count;
}

int ConfigLineReader::next(ConfigLine& out) {
    // A physical line is kept up to about MAX_LINE characters (it was read in
    // pieces of 4095 until that length was reached); the rest is dropped.
    const size_t PIECE = 4095;
    // MAX_LINE rounded up to whole pieces: 1048576 needs 257 pieces of 4095, which makes 1052415.
    // Being larger than MAX_LINE, it lets an overlong line still exceed the limit further down,
    // where the cut is noticed.
    const size_t KEPT = (MAX_LINE + PIECE - 1) / PIECE * PIECE;

    bool continuing = false;
    bool cut = false;
    const char* base = data_.data();
    const size_t size = data_.size();
    while (pos_ < size) {
        // One physical line, however long.
        const void* nl = std::memchr(base + pos_, '\n', size - pos_);
        size_t end = nl ? (size_t)(static_cast<const char*>(nl) - base) : size;
        const char* line = base + pos_;
        size_t len = end - pos_;
        // Moved past the line before anything is decided about it, so each continue below makes
        // progress.
        pos_ = nl ? end + 1 : size;
        if (len + (nl ? 1 : 0) > KEPT) len = KEPT;  // the kept pieces (with the line end when it fits)
        // Counts physical lines, including comments and blanks, so that messages give the number
        // an editor shows.
        ++number_;
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;

        size_t first = 0;
        while (first < len && (line[first] == ' ' || line[first] == '\t')) ++first;
        bool blank = first == len;
        if (!blank && line[first] == '#') continue;  // comment, also inside a continued line
        // Inside a continued line a blank line is not skipped: it has no backslash, so it goes on
        // to end the logical line.
        if (blank && !continuing) continue;

        // The text ends before the trailing blanks and a continuing
        // backslash, never before it begins (a line of blanks and a backslash
        // holds nothing).
        size_t plen = len;
        while (plen > first && std::isspace((unsigned char)line[plen - 1])) --plen;
        bool more = plen > first && line[plen - 1] == '\\';
        if (more) {
            --plen;
            while (plen > first && std::isspace((unsigned char)line[plen - 1])) --plen;
        }
        if (!continuing) {
            // Line number and indentation come from the first physical line; the continuation
            // lines do not change them.
            out.line = number_;
            out.indented = first > 0;
            if (!more && plen <= MAX_LINE) {
                // The common case: a line of its own.
                out.text = "";
                out.text.append(line + first, (int)(plen - first));
                return 1;
            }
            logical_.assign(line + first, plen - first);
        } else {
            // Continuation pieces are joined by a single space whatever their indentation: "A = 1
            // \" followed by "    2" gives "A = 1 2". An empty start gets no space in front.
            size_t lead = 0;
            while (lead < plen && std::isspace((unsigned char)line[lead])) ++lead;
            if (lead < plen) {
                if (!logical_.empty()) logical_ += ' ';
                logical_.append(line + lead, plen - lead);
            }
        }
        // Trimmed after each piece, so a long run of continuations cannot grow the buffer without
        // bound. The flag delays the warning to the end of the logical line, which gives one
        // warning instead of one per piece.
        if (logical_.size() > MAX_LINE) {
            logical_.resize(MAX_LINE);
            cut = true;
        }
        continuing = more;
        if (!continuing) {
            if (cut)
                diag_->warning(path_, out.line, "", "The line is longer than %zu characters and was cut.", MAX_LINE);
            out.text = "";
            out.text.append(logical_.c_str(), (int)logical_.size());
            return 1;
        }
    }
    if (continuing) {
        // A backslash on the last line continues into nothing.
        out.text = "";
        out.text.append(logical_.c_str(), (int)logical_.size());
        return 1;
    }
    return 0;
}

int read_config_lines(const string& path, std::vector<ConfigLine>& out, ConfigDiagnostics& diag) {
    // Lines are appended to what out already holds. The result is 0 when the file cannot be
    // opened; an empty file gives 1 and adds nothing.
    ConfigLineReader reader;
    if (!reader.open(path, diag)) return 0;
    ConfigLine l;
    l.line = 0;
    l.indented = 0;
    while (reader.next(l)) out.push_back(l);
    return 1;
}

int split_config_assignment(const string& text, string& key, string& value) {
    // The first '=' divides the line, so later ones belong to the value: "A = b=c" gives A and
    // b=c. An empty value is accepted, an empty key is not.
    int eq = text.find('=');
    if (eq < 0) return 0;
    // Each part stripped of its blanks before it is copied.
    const char* t = text.c_str();
    auto part = [t](int b, int e, string& out) {
        while (b < e && std::isspace((unsigned char)t[b])) ++b;
        while (e > b && std::isspace((unsigned char)t[e - 1])) --e;
        out = string(t + b, e - b);
    };
    part(0, eq, key);
    part(eq + 1, text.length(), value);
    return key.empty() ? 0 : 1;
}

void config_references(const string& text, std::vector<string>& out) {
    const char* s = text.c_str();
    // Collects each well-formed $(NAME) in upper case, repeats included. Forms such as $() or $(A
    // B) do not match and are passed over. After a match i stands on the closing parenthesis, and
    // the loop steps past it.
    for (int i = 0; s[i]; ++i) {
        if (s[i] != '$' || s[i + 1] != '(') continue;
        int j = i + 2;
        while (is_name_char(s[j])) ++j;
        if (s[j] == ')' && j > i + 2) {
            out.push_back(upper(string(s + i + 2, j - i - 2)));
            i = j;
        }
    }
}

// ---------------------------------------------------------------- ConfigFile

int ConfigFile::read(const string& path, ConfigDiagnostics& diag) {
    // Fails just when the file cannot be opened; a bad line is reported and skipped. Entries are
    // appended, so a file read later overrides the ones before it.
    ConfigLineReader reader;
    if (!reader.open(path, diag)) return 0;
    files.push_back(path);
    const ConfigFileName file(path);  // shared by every entry read here
    ConfigLine l;
    while (reader.next(l)) {
        ConfigEntry e;
        if (!split_config_assignment(l.text, e.keyword, e.value)) {
            diag.error(path, l.line, "", "The line is not of the form KEYWORD = value; it is ignored.");
            continue;
        }
        bool ok = true;
        for (int i = 0; i < e.keyword.length(); ++i)
            if (!is_name_char(e.keyword[i])) ok = false;
        if (!ok) {
            diag.error(path, l.line, e.keyword, "\"%s\" is not a keyword name; the line is ignored.",
                       e.keyword.c_str());
            continue;
        }
        e.file = file;
        e.line = l.line;
        entries.push_back(e);
    }
    return 1;
}

void ConfigFile::set(const string& keyword, const string& value, const string& file, int line) {
    // Appends rather than replaces. The new entry wins because find searches from the end, and the
    // earlier assignment stays in the list.
    ConfigEntry e;
    e.keyword = keyword;
    e.value = value;
    e.file = file;
    e.line = line;
    entries.push_back(e);
}

const ConfigEntry* ConfigFile::find(const string& keyword) const {
    // The decrement inside the condition lets the unsigned index run down to 0 without wrapping,
    // and an empty list falls straight through to null. The pointer returned is good until entries
    // changes.
    for (size_t i = entries.size(); i-- > 0;)
        if (config_keyword_compare(entries[i].keyword.c_str(), keyword.c_str()) == 0) return &entries[i];
    return nullptr;
}

int ConfigFile::lookupInto(const string& keyword, const string& file, int line, ConfigDiagnostics& diag, string& out,
                           std::vector<string>& active) const {
    string key = upper(keyword);
    // With A = $(B) and B = $(A), looking up A puts A and then B on the stack; the inner $(A) is
    // found there and reported, and expands to nothing.
    for (const string& a : active)
        if (a == key) {
            diag.error(file, line, keyword, "The expansion of $(%s) refers to itself; it expands to nothing.",
                       key.c_str());
            out = "";
            return 0;
        }
    if (active.size() >= MAX_EXPANSION_DEPTH) {
        diag.error(file, line, keyword, "The expansion of $(%s) is nested too deeply; it expands to nothing.",
                   key.c_str());
        out = "";
        return 0;
    }
    // An entry from the files comes first, and the keyword table's default is used when there is
    // none. A name found in neither gives 0 without a message, leaving the report to the caller.
    const ConfigEntry* e = find(key);
    const ConfigKeyword* kw = e ? nullptr : find_config_keyword(key.c_str());
    if (!e && !kw) {
        out = "";
        return 0;
    }
    // The name is on the stack just while its own value is expanded. Without the pop, a second
    // $(A) beside the first in one text would look like a loop.
    active.push_back(key);
    if (e)
        expandInto(e->value, e->file, e->line, diag, out, active);
    else
        expandInto(kw->default_text, file, line, diag, out, active);
    active.pop_back();
    return 1;
}

int ConfigFile::expandInto(const string& text, const string& file, int line, ConfigDiagnostics& diag, string& out,
                           std::vector<string>& active) const {
    // Cleared before text is read, so out must not be the same object as text.
    out = "";
    const char* s = text.c_str();
    int ok = 1;
    // With B = x, the text "a$(B)c$" becomes "axc$": plain runs are copied up to the next '$', and
    // a '$' that opens no valid reference is copied as it is. Each plain run takes at least one
    // character, so the loop moves on.
    for (int i = 0; s[i];) {
        if (s[i] == '$' && s[i + 1] == '(') {
            int j = i + 2;
            while (is_name_char(s[j])) ++j;
            if (s[j] == ')' && j > i + 2) {
                string name(s + i + 2, j - i - 2);
                string value;
                if (!lookupInto(name, file, line, diag, value, active)) {
                    // Undefined (or a loop, reported already).
                    bool looped = false;
                    // lookupInto returns 0 for three reasons. A loop shows as the name being on
                    // the stack, and excess depth as a full stack; both have been reported there,
                    // so the warning is left for the undefined name.
                    string key = upper(name);
                    for (const string& a : active)
                        if (a == key) looped = true;
                    if (!looped && active.size() < MAX_EXPANSION_DEPTH)
                        diag.warning(file, line, name, "$(%s) is not defined; it expands to nothing.", name.c_str());
                    ok = 0;
                }
                out += value;
                i = j + 1;
                continue;
            }
        }
        // The text up to the next '$' as it is.
        int j = i + 1;
        while (s[j] && s[j] != '$') ++j;
        out += string(s + i, j - i);
        i = j;
    }
    return ok;
}

void ConfigFile::reportUnknown(ConfigDiagnostics& diag, const std::vector<string>& more_references) const {
    // Names used in expansions anywhere are macros, not unknown keywords.
    std::vector<string> referenced(more_references);
    for (const ConfigEntry& e : entries) config_references(e.value, referenced);
    for (const ConfigEntry& e : entries) {
        if (find_config_keyword(e.keyword.c_str())) continue;
        // find returns the last entry of that name, so comparing addresses picks out exactly one
        // of several. This needs e to be a reference into entries, not a copy.
        if (find(e.keyword) != &e) continue;  // report a name once, at its last line
        bool macro = false;
        for (const string& r : referenced)
            if (config_keyword_compare(r.c_str(), e.keyword.c_str()) == 0) macro = true;
        if (!macro)
            diag.warning(e.file, e.line, e.keyword, "%s is not a configuration keyword; it is ignored.",
                         e.keyword.c_str());
    }
}

string ConfigFile::expand(const string& text, const string& file, int line, ConfigDiagnostics& diag) const {
    if (text.find("$(") < 0) return text;  // nothing to expand: most values of a large file
    std::vector<string> active;
    string out;
    expandInto(text, file, line, diag, out, active);
    return out;
}

int ConfigFile::lookup(const string& keyword, string& out, ConfigDiagnostics& diag) const {
    std::vector<string> active;
    // The position serves the messages alone; a keyword that falls back on its table default has
    // no file or line to show.
    const ConfigEntry* e = find(keyword);
    return lookupInto(keyword, e ? e->file.str() : string(), e ? e->line : 0, diag, out, active);
}

int ConfigFile::settings(ConfigSettings& out, ConfigDiagnostics& diag) const {
    // Goes through the whole keyword table, so keywords missing from the files get their defaults.
    // The result counts the values from the files that failed to parse, not the defaults that did.
    int count = 0;
    const ConfigKeyword* table = config_keywords(&count);
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        const ConfigKeyword& kw = table[i];
        const ConfigEntry* e = find(kw.name);
        string why, unknown;
        if (e) {
            std::vector<string> active;
            // Starting the stack with the keyword itself catches a direct self-reference: SPOOL =
            // $(SPOOL)/x is reported as a loop and leaves "/x".
            active.push_back(kw.name);
            string value;
            expandInto(e->value, e->file, e->line, diag, value, active);
            // Unknown debug words do not make the value bad: it is accepted with a warning, and
            // the default is not used.
            if (parse_config_value(kw, value, out, why, &unknown)) {
                if (!unknown.empty())
                    diag.warning(e->file, e->line, kw.name, "%s: unknown debug words \"%s\" are ignored.", kw.name,
                                 unknown.c_str());
                continue;
            }
            ++bad;
            // This expansion is for the message; the value stored is expanded again below, with
            // the keyword on the stack.
            string def = expand(kw.default_text, e->file, e->line, diag);
            diag.error(e->file, e->line, kw.name,
                       "The value \"%s\" of %s is not valid (%s); the default \"%s\" is used.", value.c_str(), kw.name,
                       why.c_str(), def.c_str());
        }
        // The default. A default that refers to a keyword whose value is bad
        // falls back on the table's own defaults, and those always parse.
        std::vector<string> active;
        active.push_back(kw.name);
        string def;
        expandInto(kw.default_text, e ? e->file.str() : string(), e ? e->line : 0, diag, def, active);
        if (!parse_config_value(kw, def, out, why)) {
            // A ConfigFile without entries resolves every reference from the keyword table, so a
            // bad assignment in the files cannot reach this value. Its messages go to a separate
            // quiet object and stay out of the caller's list.
            ConfigFile none;
            ConfigDiagnostics quiet;
            quiet.quiet = 1;
            string builtin = none.expand(kw.default_text, "", 0, quiet);
            diag.error(e ? e->file.str() : string(), e ? e->line : 0, kw.name,
                       "The default \"%s\" of %s is not valid (%s); \"%s\" is used.", def.c_str(), kw.name, why.c_str(),
                       builtin.c_str());
            parse_config_value(kw, builtin, out, why);
        }
    }
    return bad;
}
