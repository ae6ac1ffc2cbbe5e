import { defineConfig } from "vite";

// Every URL in the output is relative to the page, so the dashboard works
// wherever the scheduler (or a proxy in front of it) serves it.
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
  },
});
