// The end of a substep for the sinks: the schedule of the periodic sink record, the call of the
// sink step (creation, accretion, merging, logs), the fold of pending accreted mass into the sink
// masses, and the rule for a binary of two sinks with variable accretion radii.
#pragma once

namespace nubis {

// The sink step of the sink subsystem: accrete(dt, time, iwritept, ntot, itime). Collective.
using AccreteFn = void (*)(double& dt, double& time, int& iwritept, int& ntot, int& itime);

// Installs the sink step (the sink subsystem does so when it is part of the build).
void set_accrete(AccreteFn fn);
AccreteFn accrete_routine();

// A run that has sinks or creates them needs the sink step: without it, stops every process
// with a clear message. Called once at the start of the integration.
void refuse_sinks_without_accrete();

// Entry of a full step: the first periodic sink record is due at itfull/nptdump (none when
// nptdump is 0).
void schedule_sink_records();

// 1 when the periodic sink record is due at itime (and schedules the next one), else 0.
int sink_record_due(int itime);

// Folds each own sink's pending accreted mass into its settled mass when it exceeds a thousandth
// of it, and always at the last substep of the full step (itime = itfull).
void fold_pending_accretion(int itime);

// Two own sinks with variable accretion radii (accradmode "v" or "s"): radii from the binary's
// Roche geometry or separation; while the binary is lighter than 1.08 it is reset to its
// prescribed circular orbit (centring set), and the first substep at or above 1.08 removes the
// centre-of-mass velocity of this process's particles once (centring cleared).
void binary_sink_rule(bool& centring);

}  // namespace nubis
