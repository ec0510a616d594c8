# macOS: Tunvera.app goes to the top of the prefix (or the disk image), with its front-end
# inside; tunvera-server and tunvera-signature are installed with share/tunvera/static above.
if(TARGET tunvera)
  install(TARGETS tunvera BUNDLE DESTINATION .)
endif()
