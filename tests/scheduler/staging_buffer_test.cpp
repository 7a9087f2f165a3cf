// The staging buffer of a step: pinned, aligned views that do not overlap,
// one copy up for all of them, and device twins that hold what the views
// held when the copy was queued.
#include "staging_buffer.h"

#include "device/host_control.h"
#include "device/tensor.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vantorel {
namespace {

// Index of host-to-device copies in the counters' per-kind arrays.
constexpr int h2d = static_cast<int>(device::copy_kind::host_to_device);

// Footprints are byte sizes rounded up to 64: 9 int64 values are 72 bytes and take 128, 17 int32
// values are 68 bytes and take 128, and nothing takes 0.
TEST(StagingBuffer, FootprintsRoundUpToWholeCacheLines) {
    EXPECT_EQ(staging_buffer::footprint(0, at::kLong), 0u);
    EXPECT_EQ(staging_buffer::footprint(1, at::kByte), 64u);
    EXPECT_EQ(staging_buffer::footprint(8, at::kLong), 64u);
    EXPECT_EQ(staging_buffer::footprint(9, at::kLong), 128u);
    EXPECT_EQ(staging_buffer::footprint(17, at::kInt), 128u);
}

// The buffer is sized by the sum of footprints, 64 + 64 + 64 here. It pins its memory once at
// construction, and each take carves the next slice from it.
TEST(StagingBuffer, ViewsArePinnedAlignedAndApart) {
    device::host::reset_observations();
    staging_buffer staging(staging_buffer::footprint(3, at::kLong) + staging_buffer::footprint(6, at::kInt) +
                           staging_buffer::footprint(5, at::kFloat));
    EXPECT_EQ(device::host::read_counters().pinned_allocations, 1u);
    const at::Tensor a = staging.take({3}, at::kLong);
    const at::Tensor b = staging.take({2, 3}, at::kInt);
    const at::Tensor c = staging.take({5}, at::kFloat);
    EXPECT_EQ(device::host::read_counters().pinned_allocations, 1u);  // all from the one buffer
    for (const at::Tensor* t : {&a, &b, &c}) {
        EXPECT_TRUE(device::is_pinned(*t));
        EXPECT_TRUE(t->is_contiguous());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t->const_data_ptr()) % 64, 0u);
    }
    EXPECT_EQ(b.sizes(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(b.scalar_type(), at::kInt);
    // Each view starts where the previous one's cache lines end.
    const auto* base = static_cast<const char*>(a.const_data_ptr());
    // The first view uses 24 bytes but holds a whole 64-byte line, so the next view starts at 64.
    EXPECT_EQ(static_cast<const char*>(b.const_data_ptr()) - base, 64);
    EXPECT_EQ(static_cast<const char*>(c.const_data_ptr()) - base, 128);
}

// upload copies only the bytes taken so far. Here that is 64 + 64 + 0 = 128 of the 256 reserved,
// leaving the last slot for results after the copy.
TEST(StagingBuffer, OneCopyUpGivesEveryViewItsTwin) {
    staging_buffer staging(staging_buffer::footprint(3, at::kLong) + staging_buffer::footprint(6, at::kInt) +
                           staging_buffer::footprint(0, at::kFloat) + staging_buffer::footprint(2, at::kLong));
    at::Tensor a = staging.take({3}, at::kLong);
    at::Tensor b = staging.take({2, 3}, at::kInt);
    const at::Tensor empty = staging.take({0}, at::kFloat);
    a.copy_(at::tensor({7L, -1L, 1L << 40}));
    b.copy_(at::arange(6, at::kInt).view({2, 3}));

    device::host::reset_observations();
    const device::stream stream = device::stream_from_pool(0);
    {
        const device::stream_guard on_stream(stream);
        // The copy is queued on the stream made current by the guard.
        staging.upload(device::torch_device(0));
    }
    EXPECT_EQ(device::host::read_counters().copies_by_kind[h2d], 1u);
    EXPECT_EQ(device::host::read_counters().bytes_by_kind[h2d], 128u);  // what was taken, no more
    EXPECT_EQ(staging.device(), device::torch_device(0));

    // What the views hold after the copy does not reach the device.
    const at::Tensor before_a = a.clone(), before_b = b.clone();
    a.fill_(0);
    b.fill_(0);
    // on_device maps a host view to the device tensor over the same offset, with the same dtype
    // and shape.
    const at::Tensor da = staging.on_device(a), db = staging.on_device(b);
    EXPECT_TRUE(device::is_device_tensor(da));
    EXPECT_EQ(da.scalar_type(), at::kLong);
    EXPECT_EQ(db.sizes(), b.sizes());
    EXPECT_TRUE(at::equal(da.to(at::kCPU), before_a));
    EXPECT_TRUE(at::equal(db.to(at::kCPU), before_b));
    EXPECT_EQ(staging.on_device(empty).numel(), 0);
    EXPECT_EQ(staging.on_device(empty).scalar_type(), at::kFloat);
    // An undefined tensor maps to an undefined one.
    EXPECT_FALSE(staging.on_device(at::Tensor()).defined());

    // Results land after the copy, in views of their own.
    const at::Tensor out = staging.take({2}, at::kLong);
    EXPECT_TRUE(device::is_pinned(out));
    EXPECT_EQ(static_cast<const char*>(out.const_data_ptr()) - static_cast<const char*>(a.const_data_ptr()), 128);
}

// A buffer given spare memory uses it only if nothing else holds it and it is at least as large as
// the buffer.
TEST(StagingBuffer, ALaterBufferReusesMemoryThatNothingElseHolds) {
    at::Tensor spare;
    const void* first = nullptr;
    {
        staging_buffer staging(256);
        const at::Tensor view = staging.take({4}, at::kLong);
        first = view.const_data_ptr();
        spare = staging.memory();

        // While a view of it lives, a new buffer does not take it.
        device::host::reset_observations();
        // `view` still holds the first buffer's memory, so this buffer pins its own, the one
        // allocation counted.
        staging_buffer other(256, spare);
        EXPECT_NE(other.take({4}, at::kLong).const_data_ptr(), first);
        EXPECT_EQ(device::host::read_counters().pinned_allocations, 1u);
    }
    device::host::reset_observations();
    {
        // The first buffer and its view are gone, so the spare is free and the same bytes come
        // back.
        staging_buffer reused(256, spare);
        EXPECT_EQ(reused.take({4}, at::kLong).const_data_ptr(), first);
    }
    {
        // The 256-byte spare is too small for 512, so this buffer pins new memory. That is the
        // only allocation counted since the reset.
        staging_buffer larger(512, spare);  // too small for it
        EXPECT_NE(larger.take({4}, at::kLong).const_data_ptr(), first);
    }
    EXPECT_EQ(device::host::read_counters().pinned_allocations, 1u);
    // Without spare memory, a buffer gets memory of its own.
    EXPECT_FALSE(staging_buffer(8, at::Tensor()).memory().is_same(spare));
}

TEST(StagingBuffer, AnUploadReusesDeviceBytesThatNothingElseHolds) {
    const at::Device device = device::torch_device(0);
    // Returns the buffer so its device bytes stay alive until the caller drops it.
    const auto upload = [&](std::int64_t value, const at::Tensor& spare) {
        auto staging = std::make_unique<staging_buffer>(256);
        staging->take({4}, at::kLong).fill_(value);
        staging->upload(device, spare);
        return staging;
    };
    at::Tensor spare;
    const void* first = nullptr;
    {
        const auto staging = upload(1, {});
        spare = staging->device_memory();
        first = spare.const_data_ptr();
    }
    {
        // While a view of it lives, a new upload does not take it.
        const at::Tensor view = spare.narrow(0, 0, 8);
        const auto other = upload(2, spare);
        EXPECT_NE(other->device_memory().const_data_ptr(), first);
    }
    {
        const auto reused = upload(3, spare);
        EXPECT_EQ(reused->device_memory().const_data_ptr(), first);
        // The reused bytes carry the new step's values, not the first step's 1.
        EXPECT_TRUE(at::equal(reused->device_memory().view(at::kLong).narrow(0, 0, 4), at::full({4}, 3, at::kLong)));
    }
    {
        auto larger = std::make_unique<staging_buffer>(512);
        larger->take({40}, at::kLong).fill_(4);
        // 40 int64 values are 320 bytes, more than the spare holds, so new device memory of at
        // least that size is made.
        larger->upload(device, spare);  // too small for it
        EXPECT_NE(larger->device_memory().const_data_ptr(), first);
        EXPECT_GE(larger->device_memory().numel(), 320);
    }
}

// Steps that keep their views: each stages an int64 [n] and an int32 [2, 2],
// both filled with the step's value, in the memory the last step left.
struct kept_steps {
    struct step {
        at::Tensor a, b, a_on_device, b_on_device;
    };
    // Views kept across steps, offered back to each new buffer.
    staging_views views;
    // The host and device memory the last step left, offered as spare to the next.
    at::Tensor host, device_bytes;

    // Each call reuses the previous step's memory. It must record the new host and device memory
    // before returning so the next step can offer them back.
    step run(std::int64_t value, std::int64_t n = 3) {
        staging_buffer s(staging_buffer::footprint(n, at::kLong) + staging_buffer::footprint(4, at::kInt), host, &views);
        host = s.memory();
        step v{s.take({n}, at::kLong), s.take({2, 2}, at::kInt)};
        v.a.fill_(value);
        v.b.fill_(value);
        s.upload(device::torch_device(0), device_bytes);
        device_bytes = s.device_memory();
        v.a_on_device = s.on_device(v.a);
        v.b_on_device = s.on_device(v.b);
        return v;
    }
};

// True when every element equals `value`.
bool holds(const at::Tensor& t, std::int64_t value) { return at::all(t.eq(value)).item<bool>(); }

// Step one's views go out of scope at the block's end. Step two, with the same shapes, gets back
// the very same tensor objects over the same bytes, with no new pinning.
TEST(StagingViews, AStepOfTheSameShapeGetsTheSameViewsOverTheSameBytes) {
    kept_steps steps;
    std::vector<const c10::TensorImpl*> first;
    {
        const kept_steps::step one = steps.run(1);
        for (const at::Tensor* t : {&one.a, &one.b, &one.a_on_device, &one.b_on_device})
            first.push_back(t->unsafeGetTensorImpl());
    }
    device::host::reset_observations();
    const kept_steps::step two = steps.run(2);
    EXPECT_EQ(first, (std::vector<const c10::TensorImpl*>{two.a.unsafeGetTensorImpl(), two.b.unsafeGetTensorImpl(),
                                                           two.a_on_device.unsafeGetTensorImpl(),
                                                           two.b_on_device.unsafeGetTensorImpl()}));
    EXPECT_EQ(device::host::read_counters().pinned_allocations, 0u);
    EXPECT_TRUE(holds(two.a_on_device, 2) && holds(two.b_on_device, 2));
}

// A view somebody still holds keeps its bytes, host and device, from the
// next step.
TEST(StagingViews, AHeldViewKeepsItsBytes) {
    // Ways a caller can keep step one's bytes alive: a view itself, a view derived from it, or
    // another tensor over the same storage.
    const std::vector<std::pair<const char*, at::Tensor (*)(const kept_steps::step&)>> cases{
        {"host", [](const kept_steps::step& v) { return v.a; }},
        {"device", [](const kept_steps::step& v) { return v.b_on_device; }},
        {"a view of a host view", [](const kept_steps::step& v) { return v.a.narrow(0, 1, 2); }},
        {"a view of a device view", [](const kept_steps::step& v) { return v.b_on_device.view({4}); }},
        {"another tensor over the same bytes", [](const kept_steps::step& v) {
             return at::empty({0}, v.a.options()).set_(v.a.storage(), v.a.storage_offset(), v.a.sizes());
         }}};
    for (const auto& [name, hold] : cases) {
        SCOPED_TRACE(name);
        kept_steps steps;
        // The held bytes must keep step one's 1 while step two writes 2 elsewhere.
        const at::Tensor held = hold(steps.run(1));
        const kept_steps::step two = steps.run(2);
        EXPECT_TRUE(holds(held, 1));
        EXPECT_TRUE(holds(two.a_on_device, 2) && holds(two.b_on_device, 2));
    }
}

// A kept view changed in place must not be returned, but the bytes under it may still be reused.
TEST(StagingViews, AViewChangedInPlaceIsNotHandedOutAgain) {
    const std::vector<std::pair<const char*, void (*)(at::Tensor&)>> changes{
        {"reshaped", [](at::Tensor& a) { a.unsqueeze_(0); }},
        {"moved to other bytes", [](at::Tensor& a) { a.set_(at::zeros({3}, at::kLong)); }}};
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        kept_steps steps;
        at::Tensor a = steps.run(1).a;
        change(a);
        a.reset();
        const kept_steps::step two = steps.run(2);
        EXPECT_EQ(two.a.sizes(), (std::vector<std::int64_t>{3}));
        // The fresh view of shape {3} still lies in the reused host memory.
        EXPECT_TRUE(two.a.storage().is_alias_of(steps.host.storage()));
        EXPECT_TRUE(holds(two.a_on_device, 2));
    }
}

// Memory a step does not reuse goes: the views kept of it do not hold it.
TEST(StagingViews, MemoryNotReusedIsLetGo) {
    kept_steps steps;
    steps.run(1);
    const c10::weak_intrusive_ptr<c10::StorageImpl> host = steps.host.storage().getWeakStorageImpl();
    const c10::weak_intrusive_ptr<c10::StorageImpl> device_bytes = steps.device_bytes.storage().getWeakStorageImpl();
    // 64 int64 values need 512 + 64 bytes, more than step one's 128, so neither old memory is
    // reused. The weak pointers expiring show that the kept views no longer hold it.
    const kept_steps::step larger = steps.run(2, 64);
    EXPECT_TRUE(host.expired());
    EXPECT_TRUE(device_bytes.expired());
    EXPECT_TRUE(holds(larger.a_on_device, 2) && holds(larger.b_on_device, 2));
}

}  // namespace
}  // namespace vantorel
