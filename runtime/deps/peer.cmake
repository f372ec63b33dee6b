# webrtcbin's library headers warn that their API is unstable; 1.22's is the one we build against.
target_compile_definitions(norvane_runtime_objects PUBLIC GST_USE_UNSTABLE_API)
