// General texts (pl); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "O „{{label}}”"
  },
  "shell": {
    "language": "Język"
  },
  "settings": {
    "section": {
      "about": "O Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
