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
  },
  "help": {
    "install-on-a-server": {
      "title": "Zainstaluj Quillmar na serwerze",
      "summary": "Użyj instalatora i instrukcji połączenia dołączonych do tej wersji Quillmar Desktop. Ta wersja nie oferuje hostowanej usługi w chmurze ani polecenia instalującego serwer w jednym kroku."
    }
  }
};
