#pragma once

// The commands of stelvarctl: one entry each in one table (its name, usage, help text and
// handler). main finds the entry by the first argument, answers --help from it, and hands the
// words after the name to the handler, which parses them itself (args.h) and returns the exit
// status: 0 done, 1 failed, 2 usage.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace stelvar::ctl {

struct Command;

// One run of a command.
struct Call {
  const Command& command;
  std::span<const std::string> args;  // the words after the command's name

  // Says `message` and the command's usage on standard error; returns 2, the status of a usage
  // error.
  int Usage(const std::string& message) const;
};

struct Command {
  std::string_view name;
  const char* usage;  // the command's usage lines, each starting with "stelvarctl "
  const char* about;  // what it does, for --help
  int (*run)(const Call& call);
};

// Every command, in the order the usage lists them.
std::span<const Command> Commands();

// The usage lines of every command, then those of --help and --version.
void PrintUsage(std::FILE* to);

// The handlers, by the file that holds them.

// keys.cc: the key files and the secret parameters.
int GenRsa(const Call& call);
int GenKey(const Call& call);
int Wrap(const Call& call);
int Encrypt(const Call& call);

// params.cc: the plain parameters of the tree.
int Get(const Call& call);
int Set(const Call& call);
int List(const Call& call);
int Init(const Call& call);

// check.cc: the service's start-up steps.
int Check(const Call& call);

// position.cc: the consumer's stored position.
int Position(const Call& call);

}  // namespace stelvar::ctl
