// A builder of configuration texts for tests: the lines of a configuration
// file ("KEY = value") and the stanzas of an administration file
// ("name: type = machine" and its keywords, one to a line, indented by eight
// spaces), in the order they are added.
//
//   qvtest::ConfigText()
//       .set("LOG", "/tmp/log")
//       .set("RESOURCE_MGR_PORT", port)
//       .write(cluster->file("Quov_config"));
//   qvtest::ConfigText()
//       .stanza("mg1", "machine_group", {{"region", "r1"}})
//       .stanza("node01", "machine", {{"machine_group", "mg1"}})
//       .str();
//
// A test of the configuration reader that checks a particular text (its
// spacing, comments or continuation lines) writes that text itself.
#ifndef QV_TEST_CONFIG_TEXT_H
#define QV_TEST_CONFIG_TEXT_H

#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class ConfigText {
public:
    typedef std::vector<std::pair<std::string, std::string>> Keywords;

    ConfigText() = default;
    explicit ConfigText(const std::string& text) : text_(text) {}

    // The line "key = value".
    ConfigText& set(const std::string& key, const std::string& value);
    ConfigText& set(const std::string& key, long long value) { return set(key, std::to_string(value)); }
    // The stanza "name: type = type" with one line "        key = value"
    // for each keyword.
    ConfigText& stanza(const std::string& name, const std::string& type, const Keywords& keywords = {});
    // `text` as it is.
    ConfigText& add(const std::string& text);

    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }
    // Writes the text to `path` in place (a bound file keeps its inode).
    void write(const std::string& path) const;

private:
    std::string text_;
};

// The start of the configuration file of the stand-in hosts
// (NsCluster::bindConfiguration): the administration file at its fixed
// path, the daemons' directories (log, spool, execute, communication, RAS)
// in each host's own /tmp.
ConfigText hostConfiguration();

}  // namespace qvtest

#endif
