/*
 * Posts a closure with no delay, wrapped so that a shutdown before its turn drops it.
 */
#include "orbin/threading/task_executor.h"

namespace orbin {

void PostTask(TaskExecutor* executor, const Location& location,
              Closure closure) {
  executor->ScheduleWork(absl::ZeroDuration(), location,
                         executor->WrapTask(location, std::move(closure)));
}

}  // namespace orbin
