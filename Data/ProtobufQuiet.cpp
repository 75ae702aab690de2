// The program logs nothing, and the protobuf runtime would otherwise write to stderr whenever
// a received body lacks a required field, which the link tolerates by design.
#include <google/protobuf/stubs/logging.h>

namespace {

struct TProtobufQuiet {
    TProtobufQuiet() { google::protobuf::SetLogHandler(nullptr); }
} ProtobufQuiet;

}  // namespace
