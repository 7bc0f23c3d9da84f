// Vuetify with all of its components and directives, loaded the first time
// a template names one (core/vuetify.js). Built as an entry of its own, so
// that its components' style sheets come as one file beside it.
export * from 'vuetify/lib/entry-bundler.js';
