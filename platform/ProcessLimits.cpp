/*
 * Reads the descriptor limits, tries to lift the soft one to the hard one and reports the outcome.
 */
#include "platform/ProcessLimits.h"

#include <sys/resource.h>

namespace px {

DescriptorLimit RaiseDescriptorLimit()
{
    DescriptorLimit result;
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return result;
    result.before = result.now = limit.rlim_cur;
    result.hard = limit.rlim_max;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise leaves now equal to before.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            result.now = raised.rlim_cur;
    }
    return result;
}

} // namespace px
