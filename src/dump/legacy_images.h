// Legacy image files: an older, untagged series of snapshots, one record per image and no header
// record, read and written only by the "reduce" command. One image record holds, in order
// (64-bit floats unless noted; n = npart, p = nptmass, both taken from the record itself):
//    udist umass utime | npart n1 n2 (int32) | gt gamma | two further values | h(1..n) | escap |
//    tkin tgrav tterm | x(1..n) y(1..n) z(1..n) | vx vy vz u (each 1..n) | m(1..n) |
//    rho(1..n) (float32) | potextra(1..n) (float32) | dtmax | isteps(1..n) (int32) |
//    iphase(1..n) (int8) | nptmass (int32) | listpm(1..p) (int32) |
//    spinx spiny spinz angaddx angaddy angaddz (each 1..p) | anglostx anglosty anglostz |
//    nreassign naccrete nkill (int32) | specang ptmassin | spinadx spinady spinadz (each 1..p)
// The image is held in the program's own state fields of these names, except the two further
// values, which belong to the image alone.
#pragma once

#include <cstdint>

#include "common/records.h"

namespace nubis {

// The two values of an image that the program holds nowhere else.
struct LegacyImageExtra {
  double values[2] = {0, 0};
};

// Bytes of an image record of n particles and p sinks.
std::uint64_t legacy_image_bytes(std::int64_t n, std::int64_t p);

// Reads the next image of `in` into the state: false when the file ends before the record. A
// record that is damaged, whose size does not match its counts, or whose counts exceed the
// particle (idim) or sink (iptdim) capacity throws RecordError (Overrun) with the reason; the
// state may then hold part of the image.
bool read_legacy_image(RecordReader& in, LegacyImageExtra& extra);

// Writes the image held in the state as one record.
void write_legacy_image(RecordWriter& out, const LegacyImageExtra& extra);

}  // namespace nubis
