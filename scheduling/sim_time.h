// The host's last published time, in single precision, read by every worker.
#pragma once

namespace drz {

// Any thread. The value publishes nothing but itself, so access is relaxed.
float simulation_time() noexcept;
void set_simulation_time(float time) noexcept;

// The host's number rounded to the nearest single (ties to even); out of range gives infinity.
float to_single(double time) noexcept;

}  // namespace drz
