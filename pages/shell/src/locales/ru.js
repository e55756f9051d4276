// General texts (ru); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "О «{{label}}»"
  },
  "shell": {
    "language": "Язык"
  },
  "settings": {
    "section": {
      "about": "О Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
