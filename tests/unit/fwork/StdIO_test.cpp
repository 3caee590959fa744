// The standard-descriptor streams: records cross a pipe pair whole, in both
// directions, and the descriptors outlive the streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "StdIO.h"

TEST(StdIO, RecordsCrossThePipesAndTheDescriptorsStayOpen) {
    int to_child[2], from_child[2];
    ASSERT_EQ(0, pipe(to_child));
    ASSERT_EQ(0, pipe(from_child));
    {
        // The helper's side: reads to_child[0], writes from_child[1].
        StdIOStreams helper = initStdIO(to_child[0], from_child[1]);
        EXPECT_EQ(233, helper.input->peerVersion());
        EXPECT_EQ(233, helper.output->peerVersion());
        // The parent's side, the same way round.
        StdIOStreams parent = initStdIO(from_child[0], to_child[1]);

        int sent = 8;
        ASSERT_TRUE(parent.output->route(sent));
        ASSERT_TRUE(parent.output->endofrecord(TRUE));
        int got = 0;
        ASSERT_TRUE(helper.input->route(got));
        EXPECT_EQ(8, got);
        helper.input->skiprecord();

        int answer = 1;
        ASSERT_TRUE(helper.output->route(answer));
        ASSERT_TRUE(helper.output->endofrecord(TRUE));
        int back = 0;
        ASSERT_TRUE(parent.input->route(back));
        EXPECT_EQ(1, back);
    }
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
        EXPECT_NE(-1, fcntl(fd, F_GETFD)) << fd;
        close(fd);
    }
}
