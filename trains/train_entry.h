// TrainEntry: the host's side of one registered train.
#pragma once

#include "messaging/channel.h"
#include "trains/stop_flag.h"

namespace drz {

struct TrainEntry {
  StopFlagRef stop_flag;
  MessageSender to_worker;      // host-to-worker channel
  MessageReceiver from_worker;  // worker-to-host channel
};

}  // namespace drz
