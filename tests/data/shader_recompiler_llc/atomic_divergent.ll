; An atomic add by the invocations with x < n, aggregated by the compiler over the wave (one
; lane adds the count of active lanes, each lane gets the old value plus its rank): the lane
; mask is counted inside a branch, where the console wave cannot be formed from host subgroups.
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %c = icmp ult i32 %x, %n
  br i1 %c, label %then, label %join
then:
  %old = call i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32 1, <4 x i32> %out, i32 0, i32 0, i32 0)
  br label %join
join:
  %v = phi i32 [ 0, %entry ], [ %old, %then ]
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %v, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}
