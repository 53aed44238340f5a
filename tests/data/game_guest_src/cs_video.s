// The video-output conversion shader, the way a game's shows a decoded movie picture: each thread
// of an 8x8 group (thread ids v0, v1; group ids s13, s14) reads the luma byte of its pixel from
// the picture's luma plane (V# in user data s[0:3], the plane's pitch in bytes in s12) and
// stores it as grey into the storage image whose T# is in s[4:11], at the same position. The
// picture lands in the image's top-left corner at its own size. Its footer carries the program
// hash by which the host knows the game's conversion shader (mkshaders.py sets it).
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_lshl_b32 s15, s13, 3
  s_lshl_b32 s16, s14, 3
  v_add_i32 v2, vcc, s15, v0
  v_add_i32 v3, vcc, s16, v1
  v_mul_lo_i32 v4, v3, s12
  v_add_i32 v4, vcc, v4, v2
  buffer_load_ubyte v5, v4, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_cvt_f32_ubyte0 v5, v5
  v_mul_f32 v5, 0x3b808081, v5
  v_mov_b32 v6, v5
  v_mov_b32 v7, v5
  v_mov_b32 v8, 1.0
  image_store v[5:8], v[2:3], s[4:11] dmask:0xf unorm
  s_endpgm
