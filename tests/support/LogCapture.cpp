/*
 * Swaps the default printer for one whose back end appends messages to a locked store, and swaps
 * it back on destruction. The readers take the same lock and return copies, so a test can look
 * while other threads still log.
 */
#include "LogCapture.h"

#include <mutex>
#include <utility>

#include "Printer.h"
#include "QvString.h"

namespace qvtest {

struct LogCapture::Store {
    std::mutex lock;
    std::vector<std::string> messages;
};

// Holds its own share of the store, so a late message still has a place to go after the capture is
// destroyed.
class LogCapture::BackEnd : public PrinterObj {
public:
    explicit BackEnd(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    int open(char*) override { return 0; }
    int dprintfx(string* message) override {
        // Taken first, because the message is owned here and deleted before the return.
        int n = message->length();
        {
            std::lock_guard<std::mutex> g(store_->lock);
            store_->messages.push_back(message->c_str());
        }
        delete message;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::shared_ptr<Store> store_;
};

LogCapture::LogCapture(DebugFlags mask) : LogCapture(mask, nullptr) {}

LogCapture::LogCapture(DebugFlags mask, const char* catalogue, const char* command)
    : store_(std::make_shared<Store>()),
      printer_(new Printer(new BackEnd(store_), mask)),
      previous_(Printer::holdDefPrinter()) {
    // This reference keeps printer_ valid until the destructor, whatever becomes the default
    // printer meanwhile.
    printer_->get_ref("qvtest::LogCapture");
    if (catalogue) printer_->catalog(catalogue, command);
    Printer::setDefPrinter(printer_);
}

LogCapture::~LogCapture() {
    // The old printer is put back before either reference is dropped, so the default is switched
    // while both printers are still held.
    Printer::setDefPrinter(previous_);
    if (previous_) previous_->rel_ref("qvtest::LogCapture");
    printer_->rel_ref("qvtest::LogCapture");
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> g(store_->lock);
    std::string all;
    for (const std::string& m : store_->messages) all += m;
    return all;
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(store_->lock);
    return store_->messages;
}

std::vector<std::string> LogCapture::grep(const std::string& part) const {
    std::lock_guard<std::mutex> g(store_->lock);
    std::vector<std::string> out;
    for (const std::string& m : store_->messages)
        if (m.find(part) != std::string::npos) out.push_back(m);
    return out;
}

int LogCapture::count(const std::string& part) const { return (int)grep(part).size(); }

// Searches the joined text, so a match may span messages: after "ab" and "cd", contains("bc") is
// true while count("bc") is 0.
bool LogCapture::contains(const std::string& part) const { return text().find(part) != std::string::npos; }

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(store_->lock);
    store_->messages.clear();
}

}  // namespace qvtest
