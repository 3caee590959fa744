// The raw configuration buffers: a configuration (its keywords and its
// stanzas) as eight counted byte blocks, each the bytes of one XDR record
// stream over memory, which a master serves to the configurators of other
// machines (command 79) and a configurator hands to its parent.
//
//   slot 0  class stanzas          slot 4  machine groups, their machines as members
//   slot 1  user stanzas           slot 5  cluster stanzas, their regions as members
//   slot 2  group stanzas          slot 6  the keywords whose values expand nothing
//   slot 3  multicluster stanzas   slot 7  the keywords whose values use $(...)
//
// Slots 0 to 5 are a sequence of entries, a string object with the stanza
// name followed by the stanza object (QvRawStanza), ended by the integer
// object -1; slots 0, 1, 2 and 5 start with the stanza named "default" when
// there is one, and slot 4 starts with the default machine group (its
// members: the machines of no listed group, the "default" machine stanza
// among them). A reader takes entries until an object that is not a string.
// Slots 6 and 7 each hold one ConfigStringContainer.
//
// The writer's route word is 0xDA00004F (origin configurator, destination
// buffer, command 79); the readers of slots 3, 4, 6 and 7 open their stream
// with 0xDA000073 (command 115), the others with 0xDA00004F.
#ifndef QV_RAWCONFIGBUFFERS_H
#define QV_RAWCONFIGBUFFERS_H

#include <utility>
#include <vector>

#include "AdminFile.h"
#include "ConfigContext.h"
#include "ConfigFile.h"
#include "Datum.h"
#include "QvString.h"

enum config_buf_index_t {
    CLASSLIST_BUFFER_INDEX = 0,
    USERLIST_BUFFER_INDEX = 1,
    GROUPLIST_BUFFER_INDEX = 2,
    MCLUSTERLIST_BUFFER_INDEX = 3,
    MACHINE_GROUPLIST_BUFFER_INDEX = 4,
    CLUSTERLIST_BUFFER_INDEX = 5,
    NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 6,
    EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 7,
    RAW_CONFIG_BUFFER_COUNT = 8
};

const unsigned RAW_CONFIG_WRITE_ROUTE = 0xDA00004Fu;
const unsigned RAW_CONFIG_SHM_ROUTE = 0xDA000073u;

// One stanza as it travels in a buffer: its kind (the type id it is routed
// with), its keys and values in order, and its member stanzas (the machines
// of a machine group, the regions of a cluster). The name is the string
// object routed before it (and, for members, an attribute of the holder).
class QvRawStanza : public ConfigContext {
public:
    QvRawStanza(QV_Type kind, const string& stanza_name) : ConfigContext(stanza_name), kind_(kind) {}
    ~QvRawStanza() override;

    QV_Type sub_type() override { return kind_; }
    using ConfigContext::type_name;
    const char* type_name() const override { return "QvRawStanza"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // The kind of the members of a stanza of `kind` (QV_NullType: none).
    static QV_Type memberKind(QV_Type kind);

    QV_Type kind() const { return kind_; }
    std::vector<std::pair<string, string>> keys;
    // Owned (one reference each).
    std::vector<QvRawStanza*> members;
    // The stanza's place in the administration file (0 first), -1 when it
    // has none there (the default machine group sent for its members); a
    // reader rebuilds the file's stanzas in this order.
    int order = -1;

private:
    QV_Type kind_;
    string pending_member_;  // the name routed before the next member
};

// Keyword assignments, in order (a later one of a keyword wins).
class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() {}
    QV_Type sub_type() override { return QV_ConfigStringContainerType; }
    using Context::type_name;
    const char* type_name() const override { return "ConfigStringContainer"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    std::vector<std::pair<string, string>> strings;
};

namespace RawConfigBuffers {

// Fills `out` with the eight buffers of `config` and `admin` (each block
// malloc'd; free them with release). 0, or -1 (logged) when a buffer cannot
// be written (nothing is left in `out`).
int prepare(const ConfigFile& config, const AdminFile& admin, std::vector<datum>& out);
// A buffer set as the configurator's pipe carries it: a record holding the
// count (8), then a record of eight counted byte blocks (each at most
// MAX_BUFFER_BYTES). True with the eight blocks (malloc'd) in `out`; false
// with the reason in `why` and `out` empty.
const unsigned MAX_BUFFER_BYTES = 256u << 20;
bool decodeSet(const datum& records, std::vector<datum>& out, string& why);

// Frees the blocks and empties the vector.
void release(std::vector<datum>& buffers);

// Decoders of one buffer; true when the whole buffer was read. The stanzas
// read are appended to `out` (the caller releases them with rel_ref).
// The stream is opened with the reader's route word of the slot unless
// `route` names another (the word does not change what decodes).
bool readStanzas(QV_Type kind, const datum& block, std::vector<QvRawStanza*>& out, unsigned route = 0);
bool readConfigStrings(ConfigStringContainer& container, const datum& block, unsigned route = 0);

// Rebuilds the keywords and stanzas from all eight buffers; false (logged)
// when there are not eight or one cannot be read.
bool rebuild(const std::vector<datum>& buffers, ConfigFile& config, AdminFile& admin);

}  // namespace RawConfigBuffers

#endif
