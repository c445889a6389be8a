/*
 * Keeps the command table and prints usage text from it. Commands hands out a view of the table,
 * PrintUsage walks that view for the full listing, and Call::Usage prints the lines of the one
 * command being run. The table is constant, so nothing here needs setting up or changes during a
 * run.
 */
#include "tools/stelvarctl/command.h"

namespace stelvar::ctl {
namespace {

// The array lives as long as the process, so views and pointers into it stay valid. The order of
// the entries is the order in which the usage lists them. The help texts repeat values that the
// handlers hold as constants, such as the 10 s of check (kStepBound in check.cc), so a change
// there needs the same change here.
constexpr Command kCommands[] = {
    {.name = "genrsa",
     .usage = "stelvarctl genrsa  --private FILE --public FILE [--bits N] [--force]",
     .about =
         "Writes a new RSA key pair: the private key (PKCS #1 PEM, 3072 bits unless --bits) that\n"
         "the service reads as eprivatekey.pem, and the public key for wrap.",
     .run = GenRsa},
    {.name = "genkey",
     .usage = "stelvarctl genkey  --out FILE [--bytes 16|24|32] [--force]",
     .about = "Writes a random service key (32 bytes unless --bytes).",
     .run = GenKey},
    {.name = "wrap",
     .usage =
         "stelvarctl wrap    --public FILE --service-key FILE|- (--out FILE | --zk-param NAME |\n"
         "                   --zk-server-key UUID) [--force]",
     .about = "Encrypts the service key for the public key (RSA-OAEP) and writes it to a file, a\n"
              "parameter (veskkey) or a server's key node.",
     .run = Wrap},
    {.name = "encrypt",
     .usage =
         "stelvarctl encrypt --service-key FILE|- --password FILE|- (--out FILE | --zk-param NAME)"
         "\n                   [--force]",
     .about =
         "Encrypts the database password under the service key (AES-GCM) and writes it to a file\n"
         "or a parameter (db_cred).",
     .run = Encrypt},
    {.name = "get",
     .usage = "stelvarctl get NAME",
     .about = "Prints a parameter's value (a secret one as set or not set only).",
     .run = Get},
    {.name = "set",
     .usage = "stelvarctl set NAME VALUE",
     .about = "Stores a plain parameter's value; secret ones are written by wrap and encrypt.",
     .run = Set},
    {.name = "list",
     .usage = "stelvarctl list",
     .about = "Prints every parameter as \"name = value\", secret ones masked.",
     .run = List},
    {.name = "init",
     .usage = "stelvarctl init FILE [--force]",
     .about =
         "Sets up a new configuration tree from FILE, lines of \"name = value\" (plain\n"
         "parameters; '#' starts a comment line). An existing tree is written only with --force.",
     .run = Init},
    {.name = "check",
     .usage = "stelvarctl check",
     .about =
         "Walks the service's start-up steps (tree, service key, credentials, database, Kafka,\n"
         "and the topic or partition the consumer mode reads) with its settings and prints one\n"
         "line per step: ok, the reason, or skipped with the reason when an earlier step failed;\n"
         "exit status 0 only when all are ok. Each step waits at most 10 s and says on standard\n"
         "error what it waits for. An unencrypted database connection adds a warning line.\n"
         "Files are opened as the invoking user: run it as the service's user\n"
         "(runuser -u stelvar -- stelvarctl check).",
     .run = Check},
    {.name = "position",
     .usage = "stelvarctl position [--partition N] [set OFFSET | reset] [--force]",
     .about =
         "Shows the consumer's stored position, the group's committed offset and the partition's\n"
         "offsets: of partition N with --partition, else of every partition with a stored\n"
         "position, one line each (partition 0 in full when at most one has one). `set` stores\n"
         "OFFSET as the next record to read (replay or skip), `reset` removes the stored position\n"
         "so that the group's committed offset is used; both act on partition N (0 unless\n"
         "--partition). The service reads the position when it starts: stop it before moving the\n"
         "position; a service answering on this host's liveness address (STELVAR_LIVENESS_ADDR,\n"
         "else port 8088) makes set and reset refuse unless --force.",
     .run = Position},
};

}  // namespace

// The span takes its length from the array, so a new entry is listed without a count to update.
std::span<const Command> Commands() { return kCommands; }

// The stream is a parameter, so the same listing can serve as requested output or as part of an
// error. The last two lines are written by hand because --help and --version have no entry in the
// table.
void PrintUsage(std::FILE* to) {
  std::fputs("usage:\n", to);
  for (const Command& c : Commands()) std::fprintf(to, "  %s\n", c.usage);
  std::fputs("  stelvarctl COMMAND --help\n  stelvarctl --version\n", to);
}

// A handler can return this result directly as its exit status. For "stelvarctl check x",
// ParseArgs allows no words and reports "wrong number of arguments"; Check passes that here and
// returns the 2. The message is printed as it is, so text taken from the user has to be escaped
// before, as ParseArgs does with Text.
int Call::Usage(const std::string& message) const {
  std::fprintf(stderr, "stelvarctl: %s\nusage: %s\n", message.c_str(), command.usage);
  return 2;
}

}  // namespace stelvar::ctl
