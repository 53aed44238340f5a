// Pixel shader of the scene's objects: the interpolated colour (i, j in v0, v1) into three
// render targets, as a game's G-buffer pass writes albedo, normals and material.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 vm
  exp mrt1 v4, v3, v2, v5 vm
  exp mrt2 v3, v4, v2, v5 done vm
  s_endpgm
