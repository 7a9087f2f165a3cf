/*
 * Checks that two streams taken one after the other from device 0's pool are different handles.
 */
#include "device/device.h"
#include "device/host_control.h"

#include <gtest/gtest.h>

using namespace vantorel::device;

TEST(Streams, PoolHandsOutDistinctStreams) {
    stream a = stream_from_pool(0), b = stream_from_pool(0);
    EXPECT_NE(a, b);
}
