// ConfigContext: one stanza of the configuration (a machine, machine group,
// region, cluster, class, user or group), a Context with the stanza's name.
// The configuration is a tree of these held by the process configuration
// object (QvConfig); the data-model classes derive from QvConfig and so are
// stanzas too. The inline members below are the defaults every stanza has
// until its class says otherwise.
#ifndef QV_CONFIGCONTEXT_H
#define QV_CONFIGCONTEXT_H

#include "Context.h"
#include "QvString.h"

class NameRef;

class ConfigContext : public Context {
public:
    ConfigContext() {}
    explicit ConfigContext(const string& stanza_name) : name(stanza_name) {}
    ~ConfigContext() override {}

    using Context::type_name;
    const char* type_name() const override { return "ConfigContext"; }

    // ---- Context operations, stanza defaults ----
    // A stanza keeps no foreign attributes: it routes nothing by default.
    int encode(QvStream&) override { return 0; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* spec_name) override { return Context::fetch(spec_name); }
    // A stanza that does not take attributes refuses them; the routed value
    // is still released so that a refused value never leaks.
    int insert(QV_Specification, Element* value) override {
        if (value) value->deallocate();
        return 0;
    }
    // Accepts (and ignores) every attribute.
    int do_insert(QV_Specification, Element*) override { return 1; }
    void do_init() override {}
    Element* fetch_reference(NameRef*) override { return nullptr; }

    // ---- stanza operations, in this order ----
    // Adds to a list attribute; the base appends nothing.
    virtual int append(QV_Specification, Element*) { return 0; }
    // (Re)initialises the stanza of that name from the stanza defaults: 1, 0 when it cannot.
    virtual int init(const string& stanza_name) {
        name = stanza_name;
        return 1;
    }
    // Checks the stanza's values after reading: 1 when they hold together.
    virtual int verify() { return 0; }
    // Sets the built-in defaults of the stanza kind.
    virtual int init_default() { return 1; }
    // Nonzero once the "default" stanza of this kind has been read.
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name; }
    // The key the stanza is filed under: a new string element with its name
    // (released by the caller with deallocate()).
    virtual Element* key() { return Element::allocate_string(name); }
    // Nonzero when the stanza answers to `k` (a key element).
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    // The stanza name; for a machine its host name.
    string name;
};

#endif
