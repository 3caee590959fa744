// ResourceReq: a consumable resource a step, node or task asks for: the
// resource's name ("ConsumableCpus", "ConsumableMemory", ...) and the amount
// (memory amounts in bytes).
#ifndef QV_RESOURCEREQ_H
#define QV_RESOURCEREQ_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"


class ResourceReq : public Context {
public:
    ResourceReq();
    ~ResourceReq() override;

    QV_Type sub_type() override { return QV_ResourceReqType; }
    const char* type_name() const override { return "ResourceReq"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    long amount() const { return _amount; }
    void amount(long v) { _amount = v; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new ResourceReq; }
    static ResourceReq* make() { return new ResourceReq; }

private:
    ResourceReq(const ResourceReq&) = delete;
    ResourceReq& operator=(const ResourceReq&) = delete;
    static const qv_job::Attr<ResourceReq>* attrs(int& n);

    string _name;
    long _amount = 0;
};

#endif
