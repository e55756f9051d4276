// General texts (de); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Über „{{label}}“"
  },
  "shell": {
    "language": "Sprache"
  },
  "settings": {
    "section": {
      "about": "Über Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
