/*
 * Carries a migration order over a stream as numbered attributes. encode writes the base
 * attributes and then its own, with the credential last and only if there is one. decode is called
 * with one attribute id at a time and passes ids it does not know to CmdParms, so a new field
 * needs a matching line in both. registerType lets the context factory create the object by its
 * type number.
 */
#include "MigrateParms.h"

#include <mutex>

#include "ContextFactory.h"
#include "Credential.h"
#include "JobRoute.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

MigrateParms::MigrateParms()
    : CmdParms(CMD_FROM_USER), migrate_type(MIGRATE_START), migate_message_option(MIGRATE_MESSAGE_NONE),
      from_hosts(0, 5), to_hosts(0, 5), _credential(nullptr) {}

MigrateParms::~MigrateParms() { credential(nullptr); }

void MigrateParms::credential(Credential* c) {
    // The new reference is taken before the old one is dropped, so setting the credential already
    // held cannot destroy it. Null just releases, which the destructor relies on.
    if (c) c->get_ref(__PRETTY_FUNCTION__);
    if (_credential) _credential->rel_ref(__PRETTY_FUNCTION__);
    _credential = c;
}

const char* MigrateParms::migrateTypeName(int type) {
    switch (type) {
    case MIGRATE_START: return "MIGRATE_START";
    case MIGRATE_ABORT: return "MIGRATE_ABORT";
    case MIGRATE_RESUME: return "MIGRATE_RESUME";
    default: return "UNKNOWN";
    }
}

int MigrateParms::encode(QvStream& s) {
    using namespace qv_attr;
    if (!CmdParms::encode(s) || !putString(s, QV_VarMigrateParmsStepId, step_id) ||
        !putInt(s, QV_VarMigrateParmsType, migrate_type) || !putString(s, QV_VarMigrateParmsJobId, harlune_job_id) ||
        !putString(s, QV_VarMigrateParmsJobManager, job_manager) ||
        !putInt(s, QV_VarMigrateParmsMessageOption, migate_message_option) ||
        !putStrings(s, QV_VarMigrateParmsFromHosts, from_hosts) || !putStrings(s, QV_VarMigrateParmsToHosts, to_hosts))
        return 0;
    // Without a credential the attribute is left out altogether, and the encoding still counts as
    // successful.
    if (!_credential) return 1;
    int id = QV_VarMigrateParmsCredential;
    return s.route(id) && qv_job::putObject(s, _credential);
}

int MigrateParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarMigrateParmsStepId: return getString(s, id, step_id);
    case QV_VarMigrateParmsType: return getInt(s, id, migrate_type);
    case QV_VarMigrateParmsJobId: return getString(s, id, harlune_job_id);
    case QV_VarMigrateParmsJobManager: return getString(s, id, job_manager);
    case QV_VarMigrateParmsMessageOption: return getInt(s, id, migate_message_option);
    case QV_VarMigrateParmsFromHosts: return getStrings(s, id, from_hosts);
    case QV_VarMigrateParmsToHosts: return getStrings(s, id, to_hosts);
    case QV_VarMigrateParmsCredential:
        // The decoded object is stored through the setter, so a credential held before is
        // released.
        return qv_job::decodeNewInto<Credential>(
            s, id, QV_CredentialType, [] { return new Credential; }, [this](Credential* c) { credential(c); },
            __PRETTY_FUNCTION__);
    default: return CmdParms::decode(id, s);
    }
}

static Context* allocMigrateParms() { return new MigrateParms; }

void MigrateParms::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An allocator already registered for this type is left in place.
        if (!ContextFactory::allocator(QV_MigrateParmsType))
            ContextFactory::add_context_allocator(QV_MigrateParmsType, allocMigrateParms);
    });
}
