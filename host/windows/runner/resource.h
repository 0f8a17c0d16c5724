#ifndef RUNNER_RESOURCE_H_
#define RUNNER_RESOURCE_H_

// Resource ids of the host executable.
#define IDI_APP_ICON 101

#endif  // RUNNER_RESOURCE_H_
