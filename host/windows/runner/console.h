#ifndef RUNNER_CONSOLE_H_
#define RUNNER_CONSOLE_H_

namespace runner {

// Attaches to the parent's console; without one, under a debugger, makes a console. Standard
// output and standard error then write to that console, and the engine's streams follow.
void AttachOrCreateConsole();

}  // namespace runner

#endif  // RUNNER_CONSOLE_H_
