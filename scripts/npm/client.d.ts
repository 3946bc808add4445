// What vorn's bundles can import beyond JavaScript and TypeScript, for the
// editor and `tsc --noEmit`. Reference it from tsconfig.json:
//
//   "compilerOptions": { "moduleResolution": "bundler", "types": ["vorn/client"] }

// `import env from "env"`: the environment vorn was started with, one text
// per variable, as constants in the bundle.
declare module 'env' {
  const env: { readonly [name: string]: string | undefined };
  export default env;
}

// CSS modules: the local class names, each mapped to its name in the bundle.
// (Before *.css: of two patterns TypeScript takes the first that matches.)
declare module '*.module.css' {
  const classes: { readonly [name: string]: string };
  export default classes;
}

// Style sheets are imported for their effect; the bundle carries them.
declare module '*.css' {}

// Assets: the URL to use in src, href or url(). Small images and fonts are
// inlined as a data: URL, the rest become files of their own.
declare module '*.svg' {
  const url: string;
  export default url;
}
declare module '*.png' {
  const url: string;
  export default url;
}
declare module '*.jpg' {
  const url: string;
  export default url;
}
declare module '*.jpeg' {
  const url: string;
  export default url;
}
declare module '*.gif' {
  const url: string;
  export default url;
}
declare module '*.webp' {
  const url: string;
  export default url;
}
declare module '*.avif' {
  const url: string;
  export default url;
}
declare module '*.ico' {
  const url: string;
  export default url;
}
declare module '*.bmp' {
  const url: string;
  export default url;
}
declare module '*.cur' {
  const url: string;
  export default url;
}
declare module '*.woff' {
  const url: string;
  export default url;
}
declare module '*.woff2' {
  const url: string;
  export default url;
}
declare module '*.ttf' {
  const url: string;
  export default url;
}
declare module '*.otf' {
  const url: string;
  export default url;
}
declare module '*.eot' {
  const url: string;
  export default url;
}
declare module '*.mp4' {
  const url: string;
  export default url;
}
declare module '*.webm' {
  const url: string;
  export default url;
}
declare module '*.ogg' {
  const url: string;
  export default url;
}
declare module '*.mp3' {
  const url: string;
  export default url;
}
declare module '*.wav' {
  const url: string;
  export default url;
}
declare module '*.flac' {
  const url: string;
  export default url;
}
declare module '*.aac' {
  const url: string;
  export default url;
}
declare module '*.wasm' {
  const url: string;
  export default url;
}
declare module '*.pdf' {
  const url: string;
  export default url;
}

declare module '*.apng' {
  const url: string;
  export default url;
}
declare module '*.jfif' {
  const url: string;
  export default url;
}
declare module '*.pjpeg' {
  const url: string;
  export default url;
}
declare module '*.pjp' {
  const url: string;
  export default url;
}
declare module '*.jxl' {
  const url: string;
  export default url;
}
declare module '*.opus' {
  const url: string;
  export default url;
}
declare module '*.mov' {
  const url: string;
  export default url;
}
declare module '*.m4a' {
  const url: string;
  export default url;
}
declare module '*.vtt' {
  const url: string;
  export default url;
}
declare module '*.webmanifest' {
  const url: string;
  export default url;
}

// Text files: their contents.
declare module '*.txt' {
  const text: string;
  export default text;
}
declare module '*.md' {
  const text: string;
  export default text;
}
declare module '*.html' {
  const text: string;
  export default text;
}

// `process.env.NODE_ENV` is written into the bundle: "production" by
// `vorn --build`, "development" by `--serve` and `--watch`, or what a
// `define` entry says. Nothing else of `process` exists in a browser
// bundle. Declared as @types/node declares it, so the two can be used
// together.
declare namespace NodeJS {
  interface ProcessEnv {
    NODE_ENV: 'development' | 'production' | (string & {});
  }
  interface Process {
    env: ProcessEnv;
  }
}
declare var process: NodeJS.Process;
