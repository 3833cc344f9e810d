// The simulator's clock, scaled the same way as the job's (KELVANE_TIME_SCALE and
// KELVANE_TIME_ORIGIN), so client seconds and job seconds agree.
#ifndef VELOR_CLIENT_SIM_CLOCK_H
#define VELOR_CLIENT_SIM_CLOCK_H

namespace sim {

// Reads the scale and origin from the environment; exports KELVANE_TIME_ORIGIN (the real time
// now) when it is unset so the job started later uses the same origin.
void clock_init();

// Scaled seconds since the epoch: origin + (real_now - origin) * scale.
double now();

// Sleeps x scaled seconds (x / scale real seconds).
void sleep_for(double x);

// The scale in force (1 when unset or invalid).
double scale();

// Reads s as one whole finite number; false (out unchanged) for anything else.
bool parse_double(const char* s, double& out);

}  // namespace sim

#endif
