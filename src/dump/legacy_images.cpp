/*
 * Moves whole snapshots between the program's global state and a record stream, one record per
 * snapshot. The reader and the writer walk the same fields in the same order, and nothing in the
 * record names a field, so a change to one needs the same change in the other and in the byte
 * count. Particle arrays pass through a small buffer that converts between the stored type and the
 * state's type. The reader checks the counts against the capacities and the record length before
 * it fills the arrays they govern, while the writer announces the length first and then puts
 * exactly that many bytes.
 */
#include "dump/legacy_images.h"

#include <algorithm>
#include <string>

#include "common/limits.h"
#include "common/options.h"
#include "common/particles.h"
#include "common/sph_state.h"
#include "control/energies.h"
#include "control/units.h"

namespace nubis {

namespace {

// Values per buffer load; the buffer lives on the stack and takes 32 KiB for 64-bit values.
constexpr long kChunk = 4096;

// Streams `n` values of type T through a small buffer: value(i) gives the value of particle i.
template <class T, class Value>
void put_values(RecordWriter& out, long n, Value&& value) {
  T buf[kChunk];
  for (long i0 = 1; i0 <= n; i0 += kChunk) {
    // The last load is shorter: for n = 5000 the loop moves 4096 values and then 904. With n = 0
    // it does not run.
    const long m = std::min(kChunk, n - i0 + 1);
    for (long k = 0; k < m; ++k) buf[k] = static_cast<T>(value(i0 + k));
    out.put_array(buf, static_cast<std::size_t>(m));
  }
}

// The counterpart of put_values: store(i, v) is called for i = 1 to n in ascending order. T must
// be the type in the record, not that of the state field, because it sets how many bytes are
// consumed.
template <class T, class Store>
void get_values(RecordReader& in, long n, Store&& store) {
  T buf[kChunk];
  for (long i0 = 1; i0 <= n; i0 += kChunk) {
    const long m = std::min(kChunk, n - i0 + 1);
    in.get_array(buf, static_cast<std::size_t>(m));
    for (long k = 0; k < m; ++k) store(i0 + k, buf[k]);
  }
}

using SinkField = FArray<double, iptdim>;

// The order of these pointers is the order in the record, for reading and writing alike, so
// rearranging them changes the format.
SinkField* const kSpinsAndAngadd[] = {&ptmass.spinx,   &ptmass.spiny,   &ptmass.spinz,
                                      &ptmass.angaddx, &ptmass.angaddy, &ptmass.angaddz};
// Kept apart from the six above because the angular momentum, counter and accretion scalars lie
// between the two groups in the record.
SinkField* const kSpinad[] = {&ptmass.spinadx, &ptmass.spinady, &ptmass.spinadz};

[[noreturn]] void bad_image(const RecordReader& in, const std::string& why) {
  throw RecordError(RecordError::Kind::Overrun,
                    in.path() + ": image record " + std::to_string(in.record_number()) + " " + why);
}

}  // namespace

// A particle takes nine 64-bit values, three 32-bit values and one byte, 72 + 12 + 1 = 85; a sink
// takes one 32-bit and nine 64-bit values, 76. So 100 particles and 2 sinks need 164 + 8500 + 152
// = 8816 bytes. The 64-bit arguments keep the products from overflowing at large counts.
std::uint64_t legacy_image_bytes(std::int64_t n, std::int64_t p) {
  // Fixed part 164 bytes; per particle 85 bytes; per sink 76 bytes.
  return static_cast<std::uint64_t>(164 + 85 * n + 76 * p);
}

bool read_legacy_image(RecordReader& in, LegacyImageExtra& extra) {
  // Only the end of the file met while moving to the next record means that no image is left;
  // other errors go on to the caller.
  try {
    in.next();
  } catch (const RecordError& e) {
    if (e.kind() == RecordError::Kind::EndOfFile) return false;
    throw;
  }
  // The smallest length accepted below, 36, covers three 8-byte units and three 4-byte counts.
  const std::uint64_t length = in.length();
  // The units and the counts come first.
  if (length < 36) bad_image(in, "is too short for an image");
  units.udist = in.get<double>();
  units.umass = in.get<double>();
  units.utime = in.get<double>();
  const std::int32_t n = in.get<std::int32_t>();
  // The count is checked before it is used as a loop bound, since the arrays hold idim particles.
  if (n < 0 || n > idim)
    bad_image(in, "holds " + std::to_string(n) + " particles; this build holds at most " +
                      std::to_string(idim));
  // The sink count lies behind the particle arrays and is still unknown, so this tests only the
  // least possible size: 10 particles need at least 1014 bytes.
  if (length < legacy_image_bytes(n, 0))
    bad_image(in, "holds " + std::to_string(length) + " bytes, too few for " + std::to_string(n) +
                      " particles");
  part.npart = n;
  bodys.n1 = in.get<std::int32_t>();
  bodys.n2 = in.get<std::int32_t>();
  gtime.gt = in.get<double>();
  cgas.gamma = in.get<double>();
  extra.values[0] = in.get<double>();
  extra.values[1] = in.get<double>();
  // The smoothing length, component 5, comes ahead of the positions in the record, and the mass,
  // component 4, follows the velocities.
  get_values<double>(in, n, [](long i, double v) { part.xyzmh(5, i) = v; });
  fracg.escap = in.get<double>();
  ener2.tkin = in.get<double>();
  ener2.tgrav = in.get<double>();
  ener2.tterm = in.get<double>();
  for (int k = 1; k <= 3; ++k) get_values<double>(in, n, [k](long i, double v) { part.xyzmh(k, i) = v; });
  for (int k = 1; k <= 4; ++k) get_values<double>(in, n, [k](long i, double v) { part.vxyzu(k, i) = v; });
  get_values<double>(in, n, [](long i, double v) { part.xyzmh(4, i) = v; });
  get_values<float>(in, n, [](long i, float v) { densi.rho(i) = v; });
  get_values<float>(in, n, [](long i, float v) { ener3.potextra(i) = v; });
  stepopt.dtmax = in.get<double>();
  get_values<std::int32_t>(in, n, [](long i, std::int32_t v) { timei.isteps(i) = v; });
  get_values<std::int8_t>(in, n, [](long i, std::int8_t v) { phase.iphase(i) = v; });
  const std::int32_t p = in.get<std::int32_t>();
  if (p < 0 || p > iptdim)
    bad_image(in, "holds " + std::to_string(p) + " sinks; this build holds at most " +
                      std::to_string(iptdim));
  // Both counts are now known, so the length must match exactly; surplus bytes are refused as well
  // as missing ones.
  if (length != legacy_image_bytes(n, p))
    bad_image(in, "holds " + std::to_string(length) + " bytes, not the " +
                      std::to_string(legacy_image_bytes(n, p)) + " of " + std::to_string(n) +
                      " particles and " + std::to_string(p) + " sinks");
  ptmass.nptmass = p;
  for (int k = 1; k <= p; ++k) ptmass.listpm(k) = in.get<std::int32_t>();
  for (SinkField* f : kSpinsAndAngadd)
    for (int k = 1; k <= p; ++k) (*f)(k) = in.get<double>();
  binary.anglostx = in.get<double>();
  binary.anglosty = in.get<double>();
  binary.anglostz = in.get<double>();
  binary.nreassign = in.get<std::int32_t>();
  binary.naccrete = in.get<std::int32_t>();
  binary.nkill = in.get<std::int32_t>();
  binary.specang = in.get<double>();
  binary.ptmassin = in.get<double>();
  for (SinkField* f : kSpinad)
    for (int k = 1; k <= p; ++k) (*f)(k) = in.get<double>();
  in.finish();
  return true;
}

void write_legacy_image(RecordWriter& out, const LegacyImageExtra& extra) {
  const long n = part.npart;
  const int p = ptmass.nptmass;
  // The length is declared before the first field, so n and p are taken once above and used for
  // both the size and the loops.
  out.begin(legacy_image_bytes(n, p));
  out.put(units.udist);
  out.put(units.umass);
  out.put(units.utime);
  // The casts fix the width in the record at four bytes, which is what the reader takes back.
  out.put(static_cast<std::int32_t>(n));
  out.put(static_cast<std::int32_t>(bodys.n1));
  out.put(static_cast<std::int32_t>(bodys.n2));
  out.put(gtime.gt);
  out.put(cgas.gamma);
  out.put(extra.values[0]);
  out.put(extra.values[1]);
  put_values<double>(out, n, [](long i) { return part.xyzmh(5, i); });
  out.put(fracg.escap);
  out.put(ener2.tkin);
  out.put(ener2.tgrav);
  out.put(ener2.tterm);
  for (int k = 1; k <= 3; ++k) put_values<double>(out, n, [k](long i) { return part.xyzmh(k, i); });
  for (int k = 1; k <= 4; ++k) put_values<double>(out, n, [k](long i) { return part.vxyzu(k, i); });
  put_values<double>(out, n, [](long i) { return part.xyzmh(4, i); });
  put_values<float>(out, n, [](long i) { return densi.rho(i); });
  put_values<float>(out, n, [](long i) { return ener3.potextra(i); });
  out.put(stepopt.dtmax);
  put_values<std::int32_t>(out, n, [](long i) { return timei.isteps(i); });
  put_values<std::int8_t>(out, n, [](long i) { return phase.iphase(i); });
  out.put(static_cast<std::int32_t>(p));
  for (int k = 1; k <= p; ++k) out.put(static_cast<std::int32_t>(ptmass.listpm(k)));
  for (const SinkField* f : kSpinsAndAngadd)
    for (int k = 1; k <= p; ++k) out.put((*f)(k));
  out.put(binary.anglostx);
  out.put(binary.anglosty);
  out.put(binary.anglostz);
  out.put(static_cast<std::int32_t>(binary.nreassign));
  out.put(static_cast<std::int32_t>(binary.naccrete));
  out.put(static_cast<std::int32_t>(binary.nkill));
  out.put(binary.specang);
  out.put(binary.ptmassin);
  for (const SinkField* f : kSpinad)
    for (int k = 1; k <= p; ++k) out.put((*f)(k));
  out.end();
}

}  // namespace nubis
