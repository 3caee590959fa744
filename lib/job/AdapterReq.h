// AdapterReq: a step's requirement of a network adapter: the adapter (or
// network) name, the protocol, the communication subsystem (0 IP, 1 US), the
// sharing (0 shared, 1 not shared), the communication level (0 low, 1 average,
// 2 high), the number of instances, the rCxt blocks asked for and the setting
// whose value 1 asks for one block more.
#ifndef QV_ADAPTERREQ_H
#define QV_ADAPTERREQ_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"


class AdapterReq : public Context {
public:
    AdapterReq();
    ~AdapterReq() override;

    QV_Type sub_type() override { return QV_AdapterReqType; }
    const char* type_name() const override { return "AdapterReq"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    const string& protocol() const { return _protocol; }
    void protocol(const string& v) { _protocol = v; }
    int subsystem() const { return _subsystem; }
    void subsystem(int v) { _subsystem = v; }
    int sharing() const { return _sharing; }
    void sharing(int v) { _sharing = v; }
    int commLevel() const { return _comm_level; }
    void commLevel(int v) { _comm_level = v; }
    int instances() const { return _instances; }
    void instances(int v) { _instances = v; }
    int rcxtBlocks() const { return _rcxt_blocks; }
    void rcxtBlocks(int v) { _rcxt_blocks = v; }
    int rcxtExtra() const { return _rcxt_extra; }
    void rcxtExtra(int v) { _rcxt_extra = v; }
    // The rCxt blocks counted for the requirement: those asked for, and one
    // more when the extra-block setting is 1.
    int rcxtblks() const { return _rcxt_blocks + (_rcxt_extra == 1 ? 1 : 0); }
    // "(name,protocol,subsystem,sharing,level,instances=N,rcxtblocks=N)".
    string format() const;

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new AdapterReq; }
    static AdapterReq* make() { return new AdapterReq; }

private:
    AdapterReq(const AdapterReq&) = delete;
    AdapterReq& operator=(const AdapterReq&) = delete;
    static const qv_job::Attr<AdapterReq>* attrs(int& n);

    string _name;
    string _protocol;
    int _subsystem = 0;
    int _sharing = 0;
    int _comm_level = 0;
    int _instances = 1;
    int _rcxt_blocks = 0;
    int _rcxt_extra = 0;
};

#endif
