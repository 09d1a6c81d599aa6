import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  // The page is served from the program's own memory, never over a network: one script of this size is
  // what it wants, so the size warning meant for web sites is set above it.
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0, chunkSizeWarningLimit: 1024 },
  test: { environment: 'jsdom', include: ['src/**/*.test.{js,jsx}'], passWithNoTests: true },
});
