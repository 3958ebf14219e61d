/*
 * Checks option parsing and the usage text against exact strings. Options declares a realistic set
 * of options on a FlagSet, which from then on writes parsed values straight into the Options
 * fields, so the tests read results from there and not from the parser. One table drives Parse
 * through its stopping rules, error messages and help requests. The remaining tests cover
 * defaults, the order of the usage text and the fact that parsing leaves the printed defaults
 * alone.
 */
#include "platform/flags/flags.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorle::flags {
namespace {

using Outcome = FlagSet::Outcome;

// The service's five options, declared as the entry point declares them.
struct Options {
  std::string allowHost, driver, libvirtURI, listenAddress, metricsPath;

  // The FlagSet keeps pointers to these strings, so this object must not be moved or destroyed
  // while Parse may still write to them.
  void Declare(FlagSet& fs) {
    // Declared out of order on purpose: the usage text sorts them.
    fs.String(&listenAddress, "web.listen-address", ":9100",
              "Address to listen on for web interface and telemetry.");
    fs.String(&metricsPath, "web.telemetry-path", "/metrics", "Path under which to expose metrics.");
    fs.String(&libvirtURI, "libvirt.uri", "/var/run/libvirt/libvirt-sock",
              "Libvirt URI from which to extract metrics.");
    // The text ends in a space, and Usage adds another before "(default", which is why the
    // expected usage below has two spaces there.
    fs.String(&driver, "libvirt.driver", "qemu:///system",
              "Available drivers: qemu:///system (Default), qemu:///session, xen:///system and "
              "test:///default ");
    fs.String(&allowHost, "allow.host", "127.0.0.1", "Allow Host");
  }
};

// Parse is not called here: the values come from String, which writes the default to the target as
// soon as the option is declared.
TEST(FlagsTest, DefaultsAreSetAtDeclaration) {
  FlagSet fs("quorle-exporter");
  Options o;
  o.Declare(fs);
  EXPECT_EQ(o.allowHost, "127.0.0.1");
  EXPECT_EQ(o.driver, "qemu:///system");
  EXPECT_EQ(o.libvirtURI, "/var/run/libvirt/libvirt-sock");
  EXPECT_EQ(o.listenAddress, ":9100");
  EXPECT_EQ(o.metricsPath, "/metrics");
}

TEST(FlagsTest, Parse) {
  struct Case {
    // Shown with a failure through SCOPED_TRACE, so it should tell the cases apart.
    std::string name;
    std::vector<std::string> args;
    Outcome outcome;
    // Compared for every outcome; it stays empty for Ok and Help, since Parse sets a message just
    // for errors.
    std::string message;
    std::string listenAddress;  // value after parsing
    std::string allowHost;      // value after parsing
    // Expected Args(), checked for Outcome::Ok alone.
    std::vector<std::string> rest;
  };
  // Several rows differ only in where a word stands. "--" ends parsing when an option is expected,
  // but right after "-allow.host" it is taken as the value, and so is "-h". In "last occurrence
  // wins" the target becomes a, then b, then c. "undefined after a good one" keeps a, because each
  // value is stored before the next word is read. Error messages show one dash even when two were
  // typed, as the name is stored without dashes.
  const std::vector<Case> cases = {
      {"no arguments", {}, Outcome::Ok, "", ":9100", "127.0.0.1", {}},
      {"single dash with =", {"-web.listen-address=:9200"}, Outcome::Ok, "", ":9200", "127.0.0.1", {}},
      {"double dash with =", {"--web.listen-address=:9200"}, Outcome::Ok, "", ":9200", "127.0.0.1", {}},
      {"single dash, separate value", {"-web.listen-address", ":9200"}, Outcome::Ok, "", ":9200",
       "127.0.0.1", {}},
      {"double dash, separate value", {"--web.listen-address", ":9200"}, Outcome::Ok, "", ":9200",
       "127.0.0.1", {}},
      {"non-option word stops parsing", {"extra", "-web.listen-address=:9200"}, Outcome::Ok, "", ":9100",
       "127.0.0.1", {"extra", "-web.listen-address=:9200"}},
      {"lone dash stops parsing", {"-", "-allow.host=x"}, Outcome::Ok, "", ":9100", "127.0.0.1",
       {"-", "-allow.host=x"}},
      {"empty word stops parsing", {"", "-allow.host=x"}, Outcome::Ok, "", ":9100", "127.0.0.1",
       {"", "-allow.host=x"}},
      {"-- ends parsing and is consumed", {"-allow.host=a", "--", "-allow.host=b"}, Outcome::Ok, "",
       ":9100", "a", {"-allow.host=b"}},
      {"missing value", {"-allow.host"}, Outcome::Error, "flag needs an argument: -allow.host", ":9100",
       "127.0.0.1", {}},
      {"missing value after double dash", {"--allow.host"}, Outcome::Error,
       "flag needs an argument: -allow.host", ":9100", "127.0.0.1", {}},
      {"value may begin with a dash", {"-allow.host", "-x"}, Outcome::Ok, "", ":9100", "-x", {}},
      {"value may be --", {"-allow.host", "--"}, Outcome::Ok, "", ":9100", "--", {}},
      {"empty value", {"-allow.host="}, Outcome::Ok, "", ":9100", "", {}},
      {"value keeps later =", {"-allow.host=a=b"}, Outcome::Ok, "", ":9100", "a=b", {}},
      {"undefined", {"-verbose"}, Outcome::Error, "flag provided but not defined: -verbose", ":9100",
       "127.0.0.1", {}},
      {"undefined with value", {"--verbose=1"}, Outcome::Error, "flag provided but not defined: -verbose",
       ":9100", "127.0.0.1", {}},
      {"undefined after a good one", {"-allow.host=a", "-nope"}, Outcome::Error,
       "flag provided but not defined: -nope", ":9100", "a", {}},
      {"three dashes", {"---x"}, Outcome::Error, "bad flag syntax: ---x", ":9100", "127.0.0.1", {}},
      {"name begins with =", {"-=x"}, Outcome::Error, "bad flag syntax: -=x", ":9100", "127.0.0.1", {}},
      {"double dash then =", {"--=x"}, Outcome::Error, "bad flag syntax: --=x", ":9100", "127.0.0.1", {}},
      {"empty name with =", {"-="}, Outcome::Error, "bad flag syntax: -=", ":9100", "127.0.0.1", {}},
      {"-h", {"-h"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"-help", {"-help"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"--h", {"--h"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"--help", {"--help"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"-h=value", {"-h=1"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"--help=value", {"--help=false"}, Outcome::Help, "", ":9100", "127.0.0.1", {}},
      {"help after an option", {"-allow.host=a", "-h", "-allow.host=b"}, Outcome::Help, "", ":9100", "a",
       {}},
      {"help after a non-option word is ignored", {"x", "-h"}, Outcome::Ok, "", ":9100", "127.0.0.1",
       {"x", "-h"}},
      {"-h as a value is a value", {"-allow.host", "-h"}, Outcome::Ok, "", ":9100", "-h", {}},
      {"names are case-sensitive", {"-Allow.host=a"}, Outcome::Error,
       "flag provided but not defined: -Allow.host", ":9100", "127.0.0.1", {}},
      {"last occurrence wins", {"-allow.host=a", "--allow.host", "b", "-allow.host=c"}, Outcome::Ok, "",
       ":9100", "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FlagSet and new Options for each row keep values stored by one case from showing up in
    // the next.
    FlagSet fs("quorle-exporter");
    Options o;
    o.Declare(fs);
    FlagSet::ParseResult res = fs.Parse(c.args);
    EXPECT_EQ(res.outcome, c.outcome);
    EXPECT_EQ(res.message, c.message);
    // Checked after errors and help too, since options read before parsing stopped keep their new
    // values.
    EXPECT_EQ(o.listenAddress, c.listenAddress);
    EXPECT_EQ(o.allowHost, c.allowHost);
    // Parse fills Args() for the other outcomes as well, but their rows do not list it: "help
    // after an option" would leave "-allow.host=b" there, while its row has an empty list.
    if (c.outcome == Outcome::Ok) {
      EXPECT_EQ(fs.Args(), c.rest);
    }
  }
}

TEST(FlagsTest, UsageListsOptionsSortedByName) {
  // The name is printed as given, so the leading "./" must appear in the first line.
  FlagSet fs("./quorle-exporter");
  Options o;
  o.Declare(fs);
  // Declare starts with web.listen-address and ends with allow.host; the expected text starts with
  // allow.host because the options are kept in a map ordered by name.
  EXPECT_EQ(fs.Usage(),
            "Usage of ./quorle-exporter:\n"
            "  -allow.host string\n"
            "    \tAllow Host (default \"127.0.0.1\")\n"
            "  -libvirt.driver string\n"
            "    \tAvailable drivers: qemu:///system (Default), qemu:///session, xen:///system and "
            "test:///default  (default \"qemu:///system\")\n"
            "  -libvirt.uri string\n"
            "    \tLibvirt URI from which to extract metrics. (default "
            "\"/var/run/libvirt/libvirt-sock\")\n"
            "  -web.listen-address string\n"
            "    \tAddress to listen on for web interface and telemetry. (default \":9100\")\n"
            "  -web.telemetry-path string\n"
            "    \tPath under which to expose metrics. (default \"/metrics\")\n");
}

TEST(FlagsTest, UsageShowsDefaultNotParsedValue) {
  FlagSet fs("x");
  std::string v;
  fs.String(&v, "B", "b", "capital first");
  // Both options share v as their target, which does no harm here: the test looks at the usage
  // text, and that is built from the defaults saved at declaration.
  fs.String(&v, "a", "", "");
  // This overwrites v with "changed". If Usage read the targets instead of the saved defaults,
  // that word would appear in the text below.
  ASSERT_EQ(fs.Parse({"-a=changed"}).outcome, Outcome::Ok);
  // Byte order: "B" (0x42) sorts before "a" (0x61).
  EXPECT_EQ(fs.Usage(),
            "Usage of x:\n"
            "  -B string\n"
            "    \tcapital first (default \"b\")\n"
            "  -a string\n"
            "    \t (default \"\")\n");
}

}  // namespace
}  // namespace quorle::flags
