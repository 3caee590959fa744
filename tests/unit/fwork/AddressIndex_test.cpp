// The registry's address index as every daemon fills it at its
// configuration commit: members by their numeric names and by the addresses
// their names resolve to; an address of a machine that left the cluster
// passes to the member that has it now.
#include <gtest/gtest.h>

#include "Machine.h"

namespace {

Machine* registered(const char* name, int member) {
    Machine* m = Machine::find_or_add(string(name), member);
    m->setClusterMember(member);
    return m;
}

}  // namespace

TEST(AddressIndex, MembersAreKnownByTheirAddressesAndAFormerMembersAddressPasses) {
    Machine* numeric = registered("10.9.8.7", 1);
    Machine* named = registered("localhost", 1);
    Machine* outsider = registered("10.9.8.6", 0);
    Machine* former = registered("gone01", 1);
    former->addAddress(string("10.9.8.5"));
    former->setClusterMember(0);
    Machine* successor = registered("10.9.8.5", 1);

    EXPECT_EQ(Machine::find_machine_by_address(string("10.9.8.7"), 0), nullptr);
    EXPECT_GE(Machine::indexMemberAddresses(), 3);
    EXPECT_EQ(Machine::find_machine_by_address(string("10.9.8.7"), 0), numeric);
    EXPECT_EQ(Machine::find_machine_by_address(string("127.0.0.1"), 0), named);
    EXPECT_EQ(Machine::find_machine_by_address(string("10.9.8.6"), 0), nullptr);
    EXPECT_EQ(Machine::find_machine_by_address(string("10.9.8.5"), 0), successor);
    EXPECT_TRUE(numeric->hasAddress(string("10.9.8.7")));
    // A second commit finds everything indexed already.
    EXPECT_EQ(Machine::indexMemberAddresses(), 0);

    for (Machine* m : {numeric, named, outsider, former, successor}) m->rel_ref("test");
    Machine::clearRegistry();
}
