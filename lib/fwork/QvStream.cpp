/*
 * Defines the stream's virtual destructor out of line, with nothing to release.
 */
#include "QvStream.h"

QvStream::~QvStream() {}
