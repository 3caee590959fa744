// The registration of the data model's classes with the context factory, so
// that decoding can make the objects a stream announces: adapters (plain,
// switch, aggregate), resources, machine group instances, machine groups,
// regions, clusters, statuses, resource usage and cluster attributes. Only
// types that have no creator yet are registered, so a daemon's own classes
// (registered before or after) always win. The constructors of the main
// data-model classes call qv_data_model_ready(), which registers once.
#ifndef QV_QVDATAMODEL_H
#define QV_QVDATAMODEL_H

void qv_register_data_model();
void qv_data_model_ready();

#endif
