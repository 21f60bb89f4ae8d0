/*
 * Generates a client item set of any size in which each policy has a filter of its own and all
 * share one deny action. make cycles through a table of filter kinds and writes the policy's
 * number into the filter text, so that filters of one kind mostly differ from each other. The
 * items refer to one another by id only: policy to filter, and policy to action. The policy ids
 * are also collected apart, in the order of their numbers.
 */
#include "testing/support/MixedPolicySet.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "testing/support/ContractXml.h"

namespace testing_support {
namespace {

constexpr std::string_view kPolicyClientGuid = "d1ac38e2-3758-4aa0-a886-f306a8e0a993";
constexpr std::string_view kPolicySubType = "3b307399-b6ee-4605-9c2c-00e107293ac7";

std::string item(std::string_view type, std::string_view id, std::string_view body) {
  return contractXml(type, id, body);
}

// A body is a fmt format string, so a literal brace in it would have to be doubled. The client
// GUID is written with its surrounding braces, which make relies on when it cuts off the first and
// last character.
struct Kind {
  std::string_view type;
  std::string_view clientGuid;
  std::string_view body;  // {0} is the policy's number
};

// Filters that cannot match: names, folders, hashes and accounts nothing has.
constexpr std::array<Kind, 14> kKinds = {{
    {"FileSpecificationFilterContract", "{2936AA58-0006-4950-B615-89DFBC38C1A2}",
     "<FilePath>/opt/no-such-folder-{0}</FilePath>"},
    {"FileSpecificationFilterContract", "{2936AA58-0006-4950-B615-89DFBC38C1A2}",
     "<FileSpec>.nosuch{0};zz-{0}</FileSpec>"},
    {"FileSpecificationFilterContract", "{2936AA58-0006-4950-B615-89DFBC38C1A2}",
     "<FileSpec>(^zz-pattern-{0}$)</FileSpec>"},
    {"FileHashFilterContract", "{99526A87-D112-4728-8853-42CC6FC38EA0}",
     "<IsIncludeFilter>true</IsIncludeFilter><Sha1Hashes><a:string>AAAAAAAAAAAAAAAAAAAAAA{0:06}"
     "</a:string></Sha1Hashes>"},
    {"FileHashFilterContract", "{99526A87-D112-4728-8853-42CC6FC38EA0}",
     "<IsIncludeFilter>true</IsIncludeFilter><Hashes><a:h><a:id>3BC0E8A0-CAA1-40E0-B705-"
     "C8D990C0BABF</a:id><a:list><a:string>BBBBBBBBBBBBBBBBBBBBBB{0:06}</a:string></a:list>"
     "</a:h></Hashes>"},
    {"FileExistenceFilterContract", "{3A3AEA36-A186-4DE9-BECB-A12687B5704B}",
     "<FilePath>/nonexistent/zz-{0}</FilePath>"},
    {"FileOwnerUnixFilterContract", "{6430A1EC-6EC1-4357-8FBB-61BF15E8E191}",
     "<OwnerAccounts><a:a><a:d>false</a:d><a:g>false</a:g><a:l>true</a:l><a:i>6{0:04}</a:i>"
     "</a:a></OwnerAccounts>"},
    {"MachOHeaderFilterContract", "{E0AC0087-0082-40F2-9B46-A5A1838B2EF0}",
     "<FileType><a:string>f298c7c2-505b-4c69-8cad-4f7ad8054f58</a:string><a:string>1</a:string>"
     "</FileType>"},
    {"CommandlineFilterContract", "{6711EB0C-8765-4159-945D-2FBBB619DD1A}",
     "<Commandline>--zz-{0}</Commandline><Option>1</Option>"},
    {"UserContextUnixFilterContract", "{4D79780B-58D0-4ADE-B84A-52F712AF4137}",
     "<SpecificLocalAccountNames><a:string>zz-user-{0}</a:string></SpecificLocalAccountNames>"},
    {"TimeOfDayFilterContract", "{9399E20C-575B-4F33-9B4B-815EE5D68BC0}",
     "<WeekTimeSpan><DayTimeSpans>"
     "<a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s><a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s>"
     "<a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s><a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s>"
     "<a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s><a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s>"
     "<a:s><a:b>PT23H59M</a:b><a:e>PT0H</a:e></a:s></DayTimeSpans>"
     "<IsSameForAll>true</IsSameForAll></WeekTimeSpan>"},
    {"AppBundleFilterContract", "{8559A67F-2F42-4DF1-8008-8BC17DF00A13}",
     "<BundleName>zz-bundle-{0}</BundleName>"},
    {"DownloadSourceFilterContract", "{B91747F3-C969-441A-B044-E6381A487FB5}",
     "<Host>zz-{0}.example</Host><CompareOption>1</CompareOption>"},
    {"FileSpecificationFilterContract", "{2936AA58-0006-4950-B615-89DFBC38C1A2}",
     "<FilePath>/opt/parent-folder-{0}</FilePath><IncludeSubdirectories>true"
     "</IncludeSubdirectories>"},
}};

}  // namespace

// The result holds 1 + 2 * count items and count policy ids: 3 policies give 7 items. A count of
// zero or less leaves just the deny action and no policy ids.
MixedPolicySet MixedPolicySet::make(int count, bool forAllProcesses) {
  MixedPolicySet set;
  // Added once, ahead of the loop, because every policy below names BENCH-DENY as its action.
  set.items.push_back({"BENCH-DENY", "db820bd7-1497-4265-b6bc-26d5e3f3a723", "",
                       item("DenyExecuteContract", "BENCH-DENY", "")});
  for (int i = 0; i < count; ++i) {
    // The kinds repeat after 14 policies: number 14 takes the first kind again, but its folder is
    // /opt/no-such-folder-14 instead of /opt/no-such-folder-0.
    const auto& kind = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
    // Padding to five digits makes text order match number order up to 99999, as in BENCH-F00014;
    // larger numbers just grow longer and stay unique.
    const auto filterId = fmt::format("BENCH-F{:05}", i);
    const auto policyId = fmt::format("BENCH-P{:05}", i);
    // Drops the braces and then lowers the case, so {2936AA58-...} becomes 2936aa58-..., the same
    // form as the policy's own GUID above.
    std::string clientGuid(kind.clientGuid.substr(1, kind.clientGuid.size() - 2));
    for (auto& c : clientGuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The body comes from the table at run time, so fmt::runtime is needed to get past the
    // compile-time format check. Bodies without {0}, such as the time of day one, ignore the
    // number. With padding, policy 6 gets the owner id 60006.
    set.items.push_back({filterId, clientGuid, "",
                         item(kind.type, filterId, fmt::format(fmt::runtime(kind.body), i))});
    // The number doubles as the priority, so no two policies of a set share one. When
    // forAllProcesses is false the AppliesToAllProcesses element is left out altogether, not
    // written as false.
    set.items.push_back(
        {policyId, std::string(kPolicyClientGuid), std::string(kPolicySubType),
         item("ApplicationControlPolicyContract", policyId,
              fmt::format(
                  "<Priority>{}</Priority><PositiveFileFilterIds><a:guid>{}</a:guid>"
                  "</PositiveFileFilterIds><ApplicationActionIds><a:guid>BENCH-DENY"
                  "</a:guid></ApplicationActionIds>{}",
                  i, filterId,
                  forAllProcesses ? "<AppliesToAllProcesses>true</AppliesToAllProcesses>" : ""))});
    set.policyIds.push_back(policyId);
  }
  return set;
}

}  // namespace testing_support
