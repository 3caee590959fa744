#include "CommandTable.h"

CommandTable::CommandTable(int size) : entries_(new CommandTableEntry[size > 0 ? size : 1]), size_(size > 0 ? size : 1) {}

CommandTable::~CommandTable() { delete[] entries_; }

int CommandTable::set(int code, const char* name, CommandRunFn run, void* parm) {
    if (code < 0 || code >= size_) return 0;
    entries_[code].name = name ? name : "";
    entries_[code].run = run;
    entries_[code].parm = parm;
    return 1;
}

const CommandTableEntry* CommandTable::lookup(int code) const {
    if (code < 0 || code >= size_ || !entries_[code].run) return nullptr;
    return &entries_[code];
}

const char* CommandTable::name(int code) const {
    const CommandTableEntry* e = lookup(code);
    return e ? e->name.c_str() : "";
}

void CommandTable::clear() {
    for (int i = 0; i < size_; ++i) entries_[i] = CommandTableEntry();
}
