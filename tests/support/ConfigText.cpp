/*
 * Builds configuration text by appending to one string; the adding methods return the object
 * itself, so calls chain and their order is the order of the lines.
 */
#include "ConfigText.h"

#include "TestSupport.h"

namespace qvtest {

ConfigText& ConfigText::set(const std::string& key, const std::string& value) {
    text_ += key + " = " + value + "\n";
    return *this;
}

ConfigText& ConfigText::stanza(const std::string& name, const std::string& type, const Keywords& keywords) {
    text_ += name + ": type = " + type + "\n";
    for (const auto& k : keywords) text_ += "        " + k.first + " = " + k.second + "\n";
    return *this;
}

// No newline is added: without one at its end, the next set or stanza continues the same line.
ConfigText& ConfigText::add(const std::string& text) {
    text_ += text;
    return *this;
}

ConfigText hostConfiguration() {
    return ConfigText()
        .set("ADMIN_FILE", "/etc/Quov_admin")
        .set("LOG", "/tmp/log")
        .set("SPOOL", "/tmp/spool")
        .set("EXECUTE", "/tmp/execute")
        .set("COMM", "/tmp/comm")
        .set("RAS_DIR", "/tmp/ras");
}

void ConfigText::write(const std::string& path) const { writeFile(path, text_); }

}  // namespace qvtest
