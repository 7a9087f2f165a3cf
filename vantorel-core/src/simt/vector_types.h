/*
 * Host definitions of the vector types, generated by three macros that each emit a struct and a
 * make_ function building it from its components in order. Every two- and four-component type is
 * aligned to its full size, while three-component types keep their element's alignment. dim3
 * converts both ways to uint3.
 */
#pragma once
// CUDA's vector types for host builds, with the same sizes and alignments.

#define VANTOREL_SIMT_VECTOR2(name, T, align) \
    struct alignas(align) name {              \
        T x, y;                               \
    };                                        \
    inline constexpr name make_##name(T x, T y) { return name{x, y}; }
// There is no alignas here, so int3 is 12 bytes aligned to 4.
#define VANTOREL_SIMT_VECTOR3(name, T) \
    struct name {                      \
        T x, y, z;                     \
    };                                 \
    inline constexpr name make_##name(T x, T y, T z) { return name{x, y, z}; }
#define VANTOREL_SIMT_VECTOR4(name, T, align) \
    struct alignas(align) name {              \
        T x, y, z, w;                         \
    };                                        \
    inline constexpr name make_##name(T x, T y, T z, T w) { return name{x, y, z, w}; }

VANTOREL_SIMT_VECTOR2(char2, signed char, 2)
VANTOREL_SIMT_VECTOR2(uchar2, unsigned char, 2)
VANTOREL_SIMT_VECTOR4(char4, signed char, 4)
VANTOREL_SIMT_VECTOR4(uchar4, unsigned char, 4)
VANTOREL_SIMT_VECTOR2(short2, short, 4)
VANTOREL_SIMT_VECTOR2(ushort2, unsigned short, 4)
VANTOREL_SIMT_VECTOR4(short4, short, 8)
VANTOREL_SIMT_VECTOR4(ushort4, unsigned short, 8)
VANTOREL_SIMT_VECTOR2(int2, int, 8)
VANTOREL_SIMT_VECTOR3(int3, int)
VANTOREL_SIMT_VECTOR4(int4, int, 16)
VANTOREL_SIMT_VECTOR2(uint2, unsigned, 8)
VANTOREL_SIMT_VECTOR3(uint3, unsigned)
VANTOREL_SIMT_VECTOR4(uint4, unsigned, 16)
VANTOREL_SIMT_VECTOR2(float2, float, 8)
VANTOREL_SIMT_VECTOR3(float3, float)
VANTOREL_SIMT_VECTOR4(float4, float, 16)
VANTOREL_SIMT_VECTOR2(longlong2, long long, 16)
VANTOREL_SIMT_VECTOR2(ulonglong2, unsigned long long, 16)
VANTOREL_SIMT_VECTOR2(double2, double, 16)

#undef VANTOREL_SIMT_VECTOR2
#undef VANTOREL_SIMT_VECTOR3
#undef VANTOREL_SIMT_VECTOR4

struct dim3 {
    // Unset dimensions stay 1: dim3(64) is 64 x 1 x 1.
    unsigned x = 1, y = 1, z = 1;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
    // The conversion is implicit, so a uint3 can be passed wherever a dim3 is taken.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};
