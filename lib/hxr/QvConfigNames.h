// QvConfigNames: the configuration names of each kind (features, classes,
// users, ...) that the configuration in force registered, and the string-list
// helpers that read them from a stanza's values. The data model registers
// the features a machine offers; the configuration reader registers the
// names of its stanzas. QvConfig offers the same calls under its own name.
#ifndef QV_QVCONFIGNAMES_H
#define QV_QVCONFIGNAMES_H

#include "QvString.h"
#include "QvType.h"
#include "Vector.h"

class Element;

class QvConfigNames {
public:
    // Registers the texts of `list` (an array of strings) as configuration
    // names of kind `type`.
    static void add_stringlist(Element* list, QV_Type type);
    // Appends the texts of `list` (an array of strings, or one string) to `out`.
    static void insert_stringlist(Element* list, Vector<string>& out);
    // Nonzero when `name` has been registered as a name of kind `type`.
    static int is_config_name(const string& name, QV_Type type);
    // Registers one configuration name of kind `type`.
    static void add_config_name(const string& name, QV_Type type);
    // Forgets the registered names of `type` (QV_MaxType: of every kind).
    static void clear_config_names(QV_Type type = QV_MaxType);
};

#endif
