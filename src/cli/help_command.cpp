/*
 * Prints the usage line of each registered command to standard output, in registration order, and
 * yields 0.
 */
#include "cli.h"

VELTRIO_CLI_COMMAND({"help"}, "help                      this list",
                    [](QStringList) -> QCoro::Task<int> {
                        for (const auto &c : cli::registry())
                            cli::out(c.usage + u'\n');
                        co_return 0;
                    });
