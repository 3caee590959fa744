/*
 * Forwards each call to the POSIX mutex and returns its error number, or EINVAL when internal_mtx
 * is null.
 */
#include "Mutex.h"

#include <errno.h>

int Mutex::lock() { return internal_mtx ? pthread_mutex_lock(&internal_mtx->mtx) : EINVAL; }

int Mutex::unlock() { return internal_mtx ? pthread_mutex_unlock(&internal_mtx->mtx) : EINVAL; }

int Mutex::trylock() { return internal_mtx ? pthread_mutex_trylock(&internal_mtx->mtx) : EINVAL; }
