// Calls of the stream objects and their data path that the connection
// object and the method records reach, while those are still to come: each
// fails as an internal error with its failure value.  The stream objects
// (quic_xso.cpp) and the data path (quic_xso_io.cpp) now define them all.
#include "quic_obj_local.h"
